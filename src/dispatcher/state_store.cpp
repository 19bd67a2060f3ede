// The state file on disk.
#include "dispatcher/state_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "metrics/dispatcher_metrics.h"
#include "support/system_error.h"

namespace tolva::dispatcher {

unsigned processUmask() {
  // umask() can only be read by setting it, so this is done a single time, at
  // the first call (before the service has threads that create files).
  static const mode_t kMask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return kMask;
}

namespace {

// Puts `from` in the place of an existing `to` and `to` in the place of
// `from`, in one step, where the system can: as atomic as a rename. ext4 (and
// btrfs) start writing a file back at once when it is renamed over another,
// which made a save of a long queue cost several times its write and kept the
// disk busy with versions that the next save replaces; a swap does not. False
// when there is nothing to swap with or the system or file system cannot.
bool swapFiles(const std::string& from, const std::string& to) {
  // Anything but a regular file at `to` (a directory, a link, a FIFO) is
  // left to rename, which replaces it or fails as it always did.
  struct stat st {};
  if (::lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
#elif defined(__APPLE__) && defined(RENAME_SWAP)
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_SWAP) == 0;
#else
  (void)from;
  (void)to;
  return false;
#endif
}

// Pieces handed to one writev.
constexpr size_t kWriteBatch = 512;

// Writes every piece, several per system call; false with errno set when a
// write fails.
bool writePieces(int fd, const std::vector<std::string_view>& pieces) {
  std::vector<iovec> batch;
  size_t next = 0;   // first piece not yet in a batch
  size_t skip = 0;   // bytes of it already written
  while (next < pieces.size()) {
    batch.clear();
    for (size_t i = next; i < pieces.size() && batch.size() < kWriteBatch; ++i) {
      std::string_view p = pieces[i];
      if (i == next) p.remove_prefix(skip);
      if (!p.empty()) batch.push_back(iovec{const_cast<char*>(p.data()), p.size()});
    }
    if (batch.empty()) break;
    ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Move past what was written, which may end inside a piece.
    auto left = static_cast<size_t>(n);
    while (next < pieces.size() && left >= pieces[next].size() - skip) {
      left -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return true;
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  return writeFileAtomically(path, std::vector<std::string_view>{bytes}, mode);
}

Status writeFileAtomically(const std::string& path, const std::vector<std::string_view>& pieces, unsigned mode) {
  // The temporary file gets a fresh, unpredictable name and is created
  // exclusively (mkstemp), so nobody can have placed a file or a link there
  // beforehand, and two saves never share it. It sits in the same directory so
  // that the rename replaces the state file in one step.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    return fail(fmt::format("write failed: open {}: {}", path + ".tmp-*", errnoText(errno)));
  }
  auto failAndRemove = [&](const std::string& op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(fmt::format("write failed: {} {}: {}", op, tmp, errnoText(err)));
  };
  // mkstemp creates the file 0600; give it the usual 0644 less the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return failAndRemove("chmod", errno);
  if (!writePieces(fd, pieces)) return failAndRemove("write", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("write failed: close {}: {}", tmp, errnoText(err)));
  }
  if (swapFiles(tmp, path)) {
    // The temporary name now holds the previous state; if it cannot be
    // removed, the next start removes it.
    ::unlink(tmp.c_str());
    return ok();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("rename failed: rename {} {}: {}", tmp, path, errnoText(err)));
  }
  return ok();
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
    if (!st) metrics::countFailure(metrics::Failure::kSaveFailed);
    if (!st) logger_.printf("dispatcher: save: {}", st.error().message());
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
      logger_.printf("dispatcher: load: removed stale temporary file {}", tmp);
    }
  }
  ::closedir(d);
}

std::optional<PersistedState> StateStore::load() {
  if (path_.empty()) return std::nullopt;
  // Never follows a link and never waits for a writer (a FIFO planted at the
  // path). Only a regular file of this user that nobody else may write is
  // read; anything else is left for the first save to replace.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) {
      logger_.printf("dispatcher: load: ignoring {}: it is a symbolic link; starting empty", path_);
      return std::nullopt;
    }
    logger_.printf("dispatcher: load: read failed: open {}: {}", path_, errnoText(err));
    return std::nullopt;
  }
  struct stat info {};
  std::string refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = fmt::format("stat failed: {}", errnoText(errno));
  } else if (!S_ISREG(info.st_mode)) {
    refusal = "not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    refusal = fmt::format("owned by uid {}, not by uid {}", info.st_uid, ::geteuid());
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = fmt::format("writable by group or others (mode {:04o})", info.st_mode & 07777);
  }
  if (!refusal.empty()) {
    ::close(fd);
    logger_.printf("dispatcher: load: ignoring {}: {}; starting empty", path_, refusal);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      logger_.printf("dispatcher: load: read failed: read {}: {}", path_, errnoText(err));
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  Result<PersistedState> state = decodeState(text);
  if (!state) {
    logger_.printf("dispatcher: load: unmarshal failed: {}", state.error().message());
    return std::nullopt;
  }
  return std::move(*state);
}

}  // namespace tolva::dispatcher
