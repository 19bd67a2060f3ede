/*
 * Keeps the workstation secret on disk and derives keys from it. loadWorkstationSecret is the
 * entry point for callers that need a secret: it first tries readWorkstationSecret, and only when
 * that finds no file does it prepare the directories, call createSecretFile and read the result
 * back. An existing file that fails a check ends in an error and is never replaced. No state is
 * kept in memory, so each call goes to the file again, and processes agree through the file system
 * alone.
 */
#include "clients/workstation_secret.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>

#include "support/atomic_file.h"
#include "support/request_signature.h"
#include "support/system_error.h"

namespace tolva {
namespace {

constexpr std::size_t kSecretBytes = 32;
// Two hex digits per byte, so 32 bytes give 64 characters, not counting the newline in the file.
constexpr std::size_t kSecretHexLength = 2 * kSecretBytes;
constexpr char kHex[] = "0123456789abcdef";

// Works on the text alone: "/a/b" gives "/a", "/secret" gives "/", and a bare "secret" gives ".".
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// True for empty text as well, so the caller has to check the length separately.
bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Fills the whole buffer or fails. One read may return fewer bytes than asked for, so the loop
// goes on from `got`, and a call interrupted by a signal is repeated.
Status readRandom(unsigned char* into, std::size_t size) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open /dev/urandom: {}", errnoText(errno)));
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An end of file sets no errno, so EIO stands in for it. The value is taken before close(),
      // which may overwrite errno.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(fmt::format("read /dev/urandom: {}", errnoText(err)));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok();
}

// `bytes` must not exceed the 64 of the local buffer; the callers here pass 32 and 8. The result
// is twice as long as `bytes`.
Result<std::string> randomHex(std::size_t bytes) {
  std::array<unsigned char, 64> raw{};
  if (Status st = readRandom(raw.data(), bytes); !st) return fail(st.error());
  std::string hex;
  for (std::size_t i = 0; i < bytes; ++i) {
    // High half first: the byte 0xa7 gives 'a' (10), then '7'.
    hex += kHex[raw[i] >> 4];
    hex += kHex[raw[i] & 15];
  }
  return hex;
}

// A directory of the path to the secret: made with mode 0700 when missing; an
// existing one must be this user's and writable by nobody else.
Status ensurePrivateDirectory(const std::string& dir) {
  // Trying mkdir first, instead of looking first, leaves no gap in which another process could
  // make the directory unnoticed: that case arrives as EEXIST and goes through the checks below.
  if (::mkdir(dir.c_str(), 0700) == 0) return ok();
  if (errno != EEXIST) {
    return fail(fmt::format("creating directory {} for the workstation secret: {}", dir, errnoText(errno)));
  }
  struct stat info {};
  // stat follows links, so a link to a directory is judged by the directory it leads to.
  if (::stat(dir.c_str(), &info) != 0) return fail(fmt::format("stat {}: {}", dir, errnoText(errno)));
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is not a directory; move it away", dir));
  if (info.st_uid != ::geteuid()) {
    return fail(fmt::format("directory {} is owned by uid {}, not by uid {}; the workstation secret must be in "
                            "a directory of your own",
                            dir, info.st_uid, ::geteuid()));
  }
  // Only write access matters here, because it would let others swap the file; reading is
  // tolerated. Mode 0755 passes, 0775 is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("directory {} is writable by group or others (mode {:04o}); run: chmod 700 {}", dir,
                            info.st_mode & 07777, dir));
  }
  return ok();
}

// Writes a new secret at `path` unless a file is there already. The bytes go
// to a file of their own first (created exclusively, never through a link),
// which then takes the name with link(): the name appears with the whole
// secret in it or not at all, and of two processes racing only one wins.
Status createSecretFile(const std::string& path) {
  const std::string dir = parentOf(path);
  Result<std::string> secret = randomHex(kSecretBytes);
  if (!secret) return fail(secret.error());
  Result<std::string> suffix = randomHex(8);
  if (!suffix) return fail(suffix.error());
  // Same directory as the final name, because link() cannot cross file systems. The random suffix
  // keeps processes running at once from choosing the same name.
  const std::string temp = fmt::format("{}/.secret-{}", dir, *suffix);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("creating {}: {}", temp, errnoText(errno)));
  const std::string text = *secret + "\n";
  // The mode given to open() is reduced by the umask; fchmod sets exactly 0600 whatever the umask
  // is.
  bool written = ::fchmod(fd, 0600) == 0;
  std::size_t off = 0;
  while (written && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Flushed before link(), so that the final name is not given to contents still waiting to be
  // written.
  if (written) written = flushToDevice(fd);
  const int writeErr = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return fail(fmt::format("writing {}: {}", temp, errnoText(writeErr)));
  }
  // Unlike rename(), link() fails when the name exists, so a secret already in use is never
  // overwritten.
  const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
  const int linkErr = errno;
  ::unlink(temp.c_str());
  // EEXIST counts as success: another process made its secret first, and that one stands.
  if (!linked && linkErr != EEXIST) return fail(fmt::format("creating {}: {}", path, errnoText(linkErr)));
  // Flushes the new directory entry too. This is best effort: a failure is not reported, since the
  // file is already in place.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    flushToDevice(dfd);
    ::close(dfd);
  }
  return ok();
}

}  // namespace

Result<std::string> workstationSecretPath(const World& world) {
  const std::string xdg = world.env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/tolva/secret";
  const std::string home = world.env("HOME");
  if (home.empty()) return fail("no place for the workstation secret: set HOME or XDG_CONFIG_HOME");
  return home + "/.config/tolva/secret";
}

Result<std::optional<std::string>> readWorkstationSecret(const World& world) {
  Result<std::string> path = workstationSecretPath(world);
  if (!path) return fail(path.error());
  const std::string& p = *path;
  // O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK keeps the open from hanging on a FIFO with
  // no writer. The checks below use fstat on this descriptor, so they concern the very file that
  // is read.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Also the answer when the directory is missing. Only this case lets loadWorkstationSecret
    // create a file.
    if (err == ENOENT) return std::optional<std::string>();
    if (err == ELOOP) {
      return fail(fmt::format("workstation secret {} is a symbolic link; put the file itself there (mode 0600), "
                              "or remove the link to have a new secret made",
                              p));
    }
    return fail(fmt::format("reading workstation secret {}: {}", p, errnoText(err)));
  }
  struct stat info {};
  std::string refusal;
  std::string text;
  if (::fstat(fd, &info) != 0) {
    refusal = fmt::format("reading workstation secret {}: {}", p, errnoText(errno));
  } else if (!S_ISREG(info.st_mode)) {
    refusal = fmt::format("workstation secret {} is not a regular file; remove it to have a new secret made", p);
  } else if (info.st_uid != ::geteuid()) {
    refusal = fmt::format("workstation secret {} is owned by uid {}, not by uid {}; remove it to have a new "
                          "secret made, or copy your own in its place (mode 0600)",
                          p, info.st_uid, ::geteuid());
  } else if ((info.st_mode & 077) != 0) {
    refusal = fmt::format("workstation secret {} is open to group or others (mode {:04o}); run: chmod 600 {}", p,
                          info.st_mode & 07777, p);
  } else {
    char buf[256];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        refusal = fmt::format("reading workstation secret {}: {}", p, errnoText(errno));
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Bounds the memory used: reading stops at 4352 bytes at most, and so long a text then fails
      // the length check.
      if (text.size() > 4096) break;
    }
  }
  ::close(fd);
  if (!refusal.empty()) return fail(refusal);
  std::string_view value(text);
  // Removes one newline at most. A file without one is accepted, while "\r\n" leaves 65 characters
  // and is refused.
  if (value.ends_with('\n')) value.remove_suffix(1);
  if (value.size() != kSecretHexLength || !isLowerHex(value)) {
    return fail(fmt::format("workstation secret {} does not hold 64 lower-case hex digits and a newline; copy it "
                            "again from the workstation, or remove it to have a new secret made",
                            p));
  }
  return std::optional<std::string>(std::string(value));
}

Result<std::string> loadWorkstationSecret(const World& world) {
  Result<std::optional<std::string>> existing = readWorkstationSecret(world);
  if (!existing) return fail(existing.error());
  if (*existing) return **existing;
  Result<std::string> path = workstationSecretPath(world);
  if (!path) return fail(path.error());
  const std::string dir = parentOf(*path);
  // The configuration directory itself may be missing too ($HOME/.config on
  // a fresh account).
  if (::access(dir.c_str(), F_OK) != 0) {
    // For /home/u/.config/tolva/secret this is /home/u/.config. Only this one level above `dir` is
    // made; if its own parent is missing, mkdir fails and the error is returned.
    const std::string base = parentOf(dir);
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("creating directory {} for the workstation secret: {}", base, errnoText(errno)));
    }
  }
  if (Status st = ensurePrivateDirectory(dir); !st) return fail(st.error());
  if (Status st = createSecretFile(*path); !st) return fail(st.error());
  // Read back instead of returning what was generated: after a lost race the file holds the other
  // process's secret, and both must return the same one.
  Result<std::optional<std::string>> made = readWorkstationSecret(world);
  if (!made) return fail(made.error());
  if (!*made) return fail(fmt::format("workstation secret {} vanished as it was made", *path));
  return **made;
}

// The fixed first line separates these keys from other uses of the same secret. The same secret
// and URL give the same key each time.
std::string registrationKey(std::string_view secret, std::string_view registrationUrl) {
  std::string text = "tolva relay registration v1\n";
  text += registrationUrl;
  return hmacSha256Hex(secret, text);
}

}  // namespace tolva
