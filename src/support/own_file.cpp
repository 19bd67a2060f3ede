/*
 * Loads a whole file into memory through a single descriptor: open, fstat, read to the end, close.
 * The type, owner and mode checks look at the open descriptor and not at the path, so the file
 * that was checked is the one that is read, even if the path is replaced meanwhile. After a
 * successful open, a failure becomes a refusal text, empty meaning success, so that one close
 * serves every outcome.
 */
#include "support/own_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/system_error.h"

namespace tolva {
namespace {

// Reads `fd` to its end, at most maxBytes; the refusal text when it cannot.
std::string readAll(int fd, const std::string& path, std::size_t maxBytes, std::string& text, bool* unreadable) {
  for (;;) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (unreadable) *unreadable = true;
      return fmt::format("read {}: {}", path, errnoText(errno));
    }
    if (n == 0) return {};
    // Counts the bytes really read, so a file that grows meanwhile is still bounded. With maxBytes
    // 10, a 10-byte file passes and an 11-byte one is refused before the append.
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) return fmt::format("larger than {} bytes", maxBytes);
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::optional<std::string>> readFile(const std::string& path, std::size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait; this way it opens and
  // S_ISREG refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("open {}: {}", path, errnoText(err)));
  }
  struct stat info {};
  std::string text;
  std::string refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = fmt::format("stat failed: {}", errnoText(errno));
  } else if (!S_ISREG(info.st_mode)) {
    refusal = "not a regular file";
  } else {
    refusal = readAll(fd, path, maxBytes, text, nullptr);
  }
  ::close(fd);
  if (!refusal.empty()) return fail(refusal);
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> readOwnFile(const std::string& path, std::size_t maxBytes, bool* unreadable) {
  if (unreadable) *unreadable = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    if (err == ELOOP) return fail("it is a symbolic link");
    if (unreadable) *unreadable = true;
    return fail(fmt::format("open {}: {}", path, errnoText(err)));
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
    // The mask drops the file type bits: st_mode 0100666 shows as 0666.
    refusal = fmt::format("writable by group or others (mode {:04o})", info.st_mode & 07777);
  }
  std::string text;
  // Sets *unreadable for a failed read, but not for a file over the limit.
  if (refusal.empty()) refusal = readAll(fd, path, maxBytes, text, unreadable);
  ::close(fd);
  if (!refusal.empty()) return fail(refusal);
  return std::optional<std::string>(std::move(text));
}

}  // namespace tolva
