// The state file on disk.
#include "dispatcher/state_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "support/file_path.h"
#include "support/own_file.h"
#include "metrics/dispatcher_metrics.h"
#include "support/system_error.h"

namespace tolva::dispatcher {

namespace {

// "user alice (uid 1001)", or "uid 1001" when the account has no name.
std::string describeUser(uid_t uid) {
  passwd entry {};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return fmt::format("user {} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

}  // namespace

Status checkStateFileReplaceable(const std::string& path, unsigned user) {
  struct stat file {};
  if (::lstat(path.c_str(), &file) != 0) return ok();  // nothing to replace (or the save says why)
  if (file.st_uid == user || user == 0) return ok();
  const std::string dir = pathDir(path);
  struct stat parent {};
  if (::stat(dir.c_str(), &parent) != 0) return ok();
  if ((parent.st_mode & S_ISVTX) == 0 || parent.st_uid == user) return ok();
  return fail(fmt::format("state file {} belongs to {} and cannot be replaced in the sticky directory {}; "
                          "remove it or choose another --state-file",
                          path, describeUser(file.st_uid), dir));
}

Status StateStore::checkReplaceable() const {
  if (path_.empty()) return ok();
  return checkStateFileReplaceable(path_, ::geteuid());
}

StateStore::StateStore(std::string path, Logger& logger)
    : path_(std::move(path)), logger_(logger), mode_(0644 & ~processUmask()) {}

void StateStore::save(StateSnapshot snapshot) {
  if (path_.empty()) return;
  const uint64_t seq = snapshot.seq;
  std::unique_lock lock(mu_);
  if (seq <= doneSeq_) return;  // a newer snapshot is already on disk
  if (!pending_ || pending_->seq < seq) pending_ = std::move(snapshot);
  while (doneSeq_ < seq) {
    if (writing_ || !pending_) {
      writeEnded_.wait(lock);
      continue;
    }
    // This caller writes the newest snapshot waiting, its own or a later one.
    writing_ = true;
    StateSnapshot next = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    std::string storage;
    Status st = writeFileAtomically(path_, snapshotPieces(next, storage), mode_);
    if (!st) {
      metrics::countFailure(metrics::Failure::kSaveFailed);
      logger_.print("dispatcher: save: {}", st.error().message());
      // A file planted by someone else after the start: no save can succeed
      // until it is gone, and every change is kept in memory only.
      if (Status replaceable = checkReplaceable(); !replaceable) {
        logger_.print("dispatcher: save: changes are not being saved: {}", replaceable.error().message());
      }
    }
    lock.lock();
    writing_ = false;
    doneSeq_ = std::max(doneSeq_, next.seq);
    writeEnded_.notify_all();
  }
}

namespace {

// The file mkstemp made from "<state>.tmp-XXXXXX": the state file's name,
// ".tmp-" and six letters or digits.
bool isOwnTemporaryName(std::string_view name, std::string_view stateName) {
  static constexpr std::string_view kInfix = ".tmp-";
  if (name.size() != stateName.size() + kInfix.size() + 6) return false;
  if (name.substr(0, stateName.size()) != stateName) return false;
  if (name.substr(stateName.size(), kInfix.size()) != kInfix) return false;
  for (char c : name.substr(stateName.size() + kInfix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

void StateStore::removeStaleTemporaries() {
  if (path_.empty()) return;
  const size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  const std::string stateName = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;  // the first save reports a missing directory
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    if (!isOwnTemporaryName(e->d_name, stateName)) continue;
    const std::string tmp = (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + e->d_name;
    struct stat st {};
    // Never follows a link: only a regular file of this user is removed.
    if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (::unlink(tmp.c_str()) == 0) {
      logger_.print("dispatcher: load: removed stale temporary file {}", tmp);
    }
  }
  ::closedir(d);
}

std::optional<PersistedState> StateStore::load() {
  if (path_.empty()) return std::nullopt;
  // Never follows a link and never waits for a writer (a FIFO planted at the
  // path). Only a regular file of this user that nobody else may write is
  // read; anything else is left for the first save to replace.
  bool unreadable = false;
  Result<std::optional<std::string>> read = readOwnFile(path_, SIZE_MAX, &unreadable);
  if (!read) {
    if (unreadable) {
      logger_.print("dispatcher: load: read failed: {}", read.error().message());
    } else {
      logger_.print("dispatcher: load: ignoring {}: {}; starting empty", path_, read.error().message());
    }
    return std::nullopt;
  }
  if (!*read) return std::nullopt;
  const std::string& text = **read;

  Result<PersistedState> state = decodeState(text);
  if (!state) {
    logger_.print("dispatcher: load: unmarshal failed: {}", state.error().message());
    return std::nullopt;
  }
  return std::move(*state);
}

}  // namespace tolva::dispatcher
