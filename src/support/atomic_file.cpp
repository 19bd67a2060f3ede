#include "support/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "support/file_path.h"
#include "support/system_error.h"

namespace tolva {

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

bool flushToDevice(int fd) {
#if defined(F_FULLFSYNC)
  // Some file systems (network mounts, FAT) do not support it; fsync is then
  // the best there is.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

namespace {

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

Status flushDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("sync failed: open {}: {}", dir, errnoText(errno)));
  const bool flushed = flushToDevice(fd);
  const int err = errno;
  ::close(fd);
  if (!flushed) return fail(fmt::format("sync failed: fsync {}: {}", dir, errnoText(err)));
  return ok();
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  return writeFileAtomically(path, std::vector<std::string_view>{bytes}, mode);
}

Status writeFileAtomically(const std::string& path, const std::vector<std::string_view>& pieces, unsigned mode) {
  // The temporary file gets a fresh, unpredictable name and is created
  // exclusively (mkstemp), so nobody can have placed a file or a link there
  // beforehand, and two saves never share it. It sits in the same directory so
  // that the rename replaces the file in one step.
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
  // mkstemp creates the file 0600, whatever `mode` asks for.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return failAndRemove("chmod", errno);
  if (!writePieces(fd, pieces)) return failAndRemove("write", errno);
  // The data must be on the device before the name points at it: otherwise a
  // power cut after the rename reached the journal leaves an empty file.
  if (!flushToDevice(fd)) return failAndRemove("fsync", errno);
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
  return flushDirectory(pathDir(path));
}

}  // namespace tolva
