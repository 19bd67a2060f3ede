#include "agent/log_file.h"
#include "support/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolva::agent {

Result<LogFile> LogFile::open(const std::string& path) {
  auto failure = [&](std::string_view reason) {
    return fail(fmt::format("open {}: {}", path, reason));
  };
  int fd;
  do {
    // O_NOFOLLOW: see the header; the listener must not append network text
    // to whatever file a planted link points at. O_NONBLOCK: opening a FIFO
    // for writing would otherwise wait for a reader, for ever.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // A FIFO without a reader (or a device without its driver) refuses a
    // non-blocking writer with ENXIO; name what is really wrong.
    struct stat st {};
    if (err == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return failure("not a regular file");
    }
    return failure(errnoText(err));
  }
  LogFile file(fd);  // closes fd on every way out below

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(errnoText(errno));
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  if (st.st_uid != ::geteuid()) {
    return failure(fmt::format("owned by another user (uid {})", static_cast<unsigned long>(st.st_uid)));
  }
  // A hard link planted in /tmp names one of the user's own files under the
  // log's name (~/.zshrc, say); whoever reaches /wakeup would append to it.
  if (st.st_nlink > 1) {
    return failure(fmt::format("has {} hard links (another name for a file elsewhere)",
                               static_cast<unsigned long>(st.st_nlink)));
  }
  // The last byte, read through a second descriptor (this one only writes)
  // that must lead to the same file; when it cannot be read, the file is
  // taken to end with a whole line.
  if (st.st_size > 0) {
    int reader = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat rst {};
    char last = '\n';
    if (reader >= 0 && ::fstat(reader, &rst) == 0 && rst.st_dev == st.st_dev && rst.st_ino == st.st_ino &&
        ::pread(reader, &last, 1, st.st_size - 1) == 1) {
      file.endsMidLine_ = last != '\n';
    }
    if (reader >= 0) ::close(reader);
  }
  // A regular file never blocks; clear the flag so that writes behave as
  // they always have.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(errnoText(errno));
  return file;
}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    endsMidLine_ = other.endsMidLine_;
    other.fd_ = -1;
  }
  return *this;
}

void LogFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status writeWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write: {}", errnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace tolva::agent
