// A power cut on demand: an ext4 file system on a loop device, mounted inside
// a private mount namespace that the test makes itself (the outer test re-runs
// its own binary under `unshare -m`, so nothing is mounted where other
// processes see it). FS_IOC_SHUTDOWN without a log flush then stops every
// further write from reaching the device, the way a power cut does; a remount
// replays the journal and shows what had reached the device.
// The inner tests' suites are named *InMount: tests/CMakeLists.txt leaves them
// out of CTest's list, as they run only through their outer test.
#pragma once

#include <chrono>
#include <string>

#include "fakes/tolva_process.h"

namespace tolva::testing {

// True in the inner run.
bool insidePrivateMount();

// Why a loop-mounted file system cannot be made here (not root, not Linux,
// tools or loop devices missing), or "" when it can.
std::string loopFileSystemUnavailable();

// Re-runs this test binary under `unshare -m --propagation private`, running
// only the tests that match `gtestFilter`, and returns how that went.
ChildResult runInPrivateMount(const std::string& gtestFilter,
                              std::chrono::milliseconds timeout = std::chrono::seconds(90));

// The outer test's whole work: skips with the reason when a loop file system
// cannot be made here (or when this already is the inner run), else re-runs
// the tests matching `gtestFilter` inside a private mount namespace and
// expects exactly one to pass there.
void runOnePassingInPrivateMount(const std::string& gtestFilter);

// Inner run only. A fresh 32 MiB ext4 image, loop-mounted at mountPoint();
// fails the test when it cannot be set up. Unmounted and removed by the
// destructor.
class LoopFileSystem {
 public:
  LoopFileSystem();
  ~LoopFileSystem();
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;

  const std::string& mountPoint() const { return mountPoint_; }
  bool mounted() const { return mounted_; }
  // Everything written so far reaches the device (syncfs).
  void sync();
  // Nothing written from now on reaches the device, not even the journal's
  // pending transactions.
  void cutPower();
  // Unmounts and mounts the image again.
  void remount();

 private:
  bool mount();
  void unmount();

  std::string dir_, image_, mountPoint_;
  bool mounted_ = false;
};

}  // namespace tolva::testing
