// Whole-file replacement: what survives a power cut right after the call, and
// what is left when the call fails.
#include "support/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/loop_file_system.h"
#include "fakes/tolva_process.h"

namespace tolva {
namespace {

using tolva::testing::readFile;

TEST(AtomicFileTest, ReplacesWholeWithTheModeAndLeavesNoTemporary) {
  const std::string dir = tolva::testing::makeTempDir();
  tolva::testing::RemoveOnExit cleanup{dir};
  const std::string path = dir + "/state.json";
  ASSERT_TRUE(writeFileAtomically(path, "old", 0600));
  ASSERT_TRUE(writeFileAtomically(path, std::vector<std::string_view>{"{", "\"a\":", "1", "}"}, 0640));
  EXPECT_EQ(readFile(path), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST(AtomicFileTest, FailureKeepsTheOldFileAndNamesTheStep) {
  const std::string dir = tolva::testing::makeTempDir();
  tolva::testing::RemoveOnExit cleanup{dir};
  // A directory in the file's place cannot be renamed over.
  std::filesystem::create_directory(dir + "/taken");
  Status st = writeFileAtomically(dir + "/taken", "new", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename failed: rename " + dir + "/taken.tmp-"))
      << st.error().message();
  st = writeFileAtomically(dir + "/missing/state.json", "new", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "write failed: open " + dir + "/missing/state.json.tmp-*: no such file or directory");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

// The power cut needs root and a loop device: the outer test re-runs this
// binary inside a private mount namespace, where the inner test does the work.
TEST(AtomicFilePowerCut, NewBytesSurviveACutRightAfterTheCall) {
  tolva::testing::runOnePassingInPrivateMount("AtomicFilePowerCutInMount.*");
}

TEST(AtomicFilePowerCutInMount, NewBytesSurviveACutRightAfterTheCall) {
  if (!tolva::testing::insidePrivateMount()) {
    GTEST_SKIP() << "runs only inside the private mount namespace that AtomicFilePowerCut.* makes";
  }
  tolva::testing::LoopFileSystem fs;
  ASSERT_TRUE(fs.mounted());
  const std::string path = fs.mountPoint() + "/state.json";
  ASSERT_TRUE(writeFileAtomically(path, "{\"old\":true}", 0644));
  fs.sync();
  std::string fresh = "{\"queue\":[";
  for (int i = 0; i < 2000; ++i) fresh += (i ? "," : "") + std::to_string(i);
  fresh += "]}";
  ASSERT_TRUE(writeFileAtomically(path, fresh, 0644));
  fs.cutPower();
  fs.remount();
  EXPECT_EQ(readFile(path), fresh);
}

}  // namespace
}  // namespace tolva
