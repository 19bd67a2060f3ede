/*
 * Runs tests against a real ext4 image whose writes can be cut off at a chosen moment. The outer
 * process checks that this is possible and re-runs its own binary under unshare with a marker in
 * the environment; the inner process sees the marker and may create a LoopFileSystem. There a test
 * typically writes, calls sync() for what must survive, calls cutPower(), and then remount() to
 * look at the result. mounted_ records whether an unmount is still owed.
 */
#include "fakes/loop_file_system.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tolva::testing {
namespace {

// Only the presence of this variable counts, not its value. runInPrivateMount sets it for the
// child.
constexpr const char* kInside = "TOLVA_TEST_INSIDE_PRIVATE_MOUNT";

// The shutdown request of ext4 (and XFS, f2fs), and its flag that drops the
// journal's pending transactions.
constexpr unsigned long kShutdownRequest = _IOR('X', 125, unsigned int);
constexpr unsigned int kShutdownNoLogFlush = 0x2;

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

bool insidePrivateMount() { return std::getenv(kInside) != nullptr; }

std::string loopFileSystemUnavailable() {
#if !defined(__linux__)
  return "needs Linux (loop devices, FS_IOC_SHUTDOWN)";
#else
  if (::geteuid() != 0) return "needs root (loop devices and mounts)";
  if (!sh("command -v mkfs.ext4 mount umount unshare >/dev/null 2>&1")) {
    return "needs mkfs.ext4, mount and unshare";
  }
  if (::access("/dev/loop-control", F_OK) != 0) return "needs loop devices (/dev/loop-control)";
  // Really creates a namespace, because having the tool installed does not show that the kernel
  // permits its use.
  if (!sh("unshare -m --propagation private true >/dev/null 2>&1")) return "needs mount namespaces";
  return {};
#endif
}

ChildResult runInPrivateMount(const std::string& gtestFilter, std::chrono::milliseconds timeout) {
  // Resolved here because the literal path, handed to unshare, would name the unshare program
  // itself.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  return runChild(ChildOptions{.args = {"-m", "--propagation", "private", self, "--gtest_filter=" + gtestFilter,
                                        "--gtest_color=no"},
                               .env = {{kInside, "1"}},
                               .program = "unshare"},
                  timeout);
}

void runOnePassingInPrivateMount(const std::string& gtestFilter) {
  // Stops the recursion if the filter also matches the outer test.
  if (insidePrivateMount()) GTEST_SKIP() << "this is the outer driver";
  if (std::string why = loopFileSystemUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ChildResult r = runInPrivateMount(gtestFilter);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Exit code 0 is not enough: gtest also exits with 0 when the filter matches nothing or the test
  // is skipped.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
}

LoopFileSystem::LoopFileSystem() {
  // Returning here leaves dir_ empty and mounted_ false, so the destructor has nothing to undo.
  if (!insidePrivateMount()) {
    ADD_FAILURE() << "LoopFileSystem outside the private mount namespace";
    return;
  }
  dir_ = makeTempDir("tolva-loopfs");
  image_ = dir_ + "/image";
  mountPoint_ = dir_ + "/mnt";
  std::filesystem::create_directory(mountPoint_);
  // The image starts as a sparse file, and -F makes mkfs.ext4 accept a regular file in place of a
  // block device.
  if (!sh("truncate -s 32M " + image_ + " && mkfs.ext4 -q -F " + image_ + " >/dev/null 2>&1")) {
    ADD_FAILURE() << "mkfs.ext4 failed";
    return;
  }
  if (!mount()) ADD_FAILURE() << "mount -o loop failed";
}

LoopFileSystem::~LoopFileSystem() {
  // Must come before the removal, which would otherwise descend into the mounted file system and
  // fail on the busy mount point.
  unmount();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool LoopFileSystem::mount() {
  mounted_ = sh("mount -o loop " + image_ + " " + mountPoint_);
  return mounted_;
}

void LoopFileSystem::unmount() {
  if (!mounted_) return;
  // A shut-down file system unmounts at once; a few tries cover a process
  // that is still closing a file there.
  for (int i = 0; i < 50 && mounted_; ++i) {
    if (sh("umount " + mountPoint_ + " 2>/dev/null")) {
      mounted_ = false;
    } else {
      ::usleep(100'000);
    }
  }
  // Reached with mounted_ still true only after 50 tries 100 ms apart, about five seconds.
  if (mounted_) ADD_FAILURE() << "umount " << mountPoint_ << " failed";
}

void LoopFileSystem::sync() {
  // syncfs acts on the whole file system that holds the descriptor, so opening the mount point is
  // enough.
  int fd = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::syncfs(fd), 0) << std::strerror(errno);
  ::close(fd);
}

void LoopFileSystem::cutPower() {
  // The descriptor is closed again below, since one left open would keep the later umount busy.
  int fd = ::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  unsigned int flags = kShutdownNoLogFlush;
  EXPECT_EQ(::ioctl(fd, kShutdownRequest, &flags), 0) << "FS_IOC_SHUTDOWN: " << std::strerror(errno);
  ::close(fd);
}

void LoopFileSystem::remount() {
  unmount();
  ASSERT_TRUE(mount()) << "mount -o loop failed";
}

}  // namespace tolva::testing
