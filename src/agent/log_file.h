// The file that receives the wakeup listener's WAKEUP lines.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace tolva::agent {

class LogFile {
 public:
  // Opens `path` for appending, creating it 0644 (less the umask) when
  // missing; existing content stays. The default location is in /tmp, which
  // everyone can write to, and the file receives text from the network, so
  // only a regular file of this user with one name (one hard link) is taken:
  // a planted symbolic link, FIFO (opening never waits for a reader), device,
  // another user's file or second name of one's own file is refused.
  // Errors read "open <path>: <reason>".
  static Result<LogFile> open(const std::string& path);

  LogFile(LogFile&& other) noexcept : fd_(other.fd_), endsMidLine_(other.endsMidLine_) { other.fd_ = -1; }
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { close(); }

  int fd() const { return fd_; }
  // Whether the file's last byte, when it was opened, was not a line break:
  // an earlier run was cut short in the middle of a line (a full disk).
  bool endsMidLine() const { return endsMidLine_; }
  void close();

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool endsMidLine_ = false;
};

// Hands `data` to the file descriptor in a single write(2), so that lines
// written concurrently by several threads never mix. Only if the system
// accepts part of it (a full disk, a pipe) is the remainder written after it.
Status writeWhole(int fd, std::string_view data);

}  // namespace tolva::agent
