// The state file on disk.
#include "dispatcher/state_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/system_error.h"

namespace tolva::dispatcher {

unsigned processUmask() {
  // umask() can only be read by setting it, so this is done a single time, at
  // the first call (before the service has threads that create files).
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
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
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failAndRemove("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("write failed: close {}: {}", tmp, errnoText(err)));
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
    Status st = writeFileAtomically(path_, encodeSnapshot(next), mode_);
    if (!st) logger_.printf("dispatcher: save: {}", st.error().message());
    lock.lock();
    writing_ = false;
    doneSeq_ = std::max(doneSeq_, next.seq);
    writeEnded_.notify_all();
  }
}

std::optional<PersistedState> StateStore::load() {
  if (path_.empty()) return std::nullopt;
  int fd = ::open(path_.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    logger_.printf("dispatcher: load: read failed: open {}: {}", path_,
                   errnoText(errno));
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
