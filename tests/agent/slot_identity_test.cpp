/*
 * Checks how a path becomes a slot name and a port, in three layers. slotInfoFromPath works on the
 * string alone, currentSlotInfo feeds it the working directory of the test world, and the
 * slot-info command prints the result as shell assignments. The last test runs the real program,
 * because its subject is how the process's own directory and $PWD are weighed against each other.
 * The port is the slot number plus 19998 throughout.
 */
#include "agent/slot_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_options.h"
#include "agent_test_world.h"
#include "fakes/tolva_process.h"

namespace tolva::agent {
namespace {

// One input path with its expected result; wantPort is compared only when wantName is not empty.
struct PathCase {
  std::string path;
  std::string wantName;  // empty: no slot
  int64_t wantPort = 0;
};

TEST(SlotInfoFromPath, WalksUpToTheNearestSlotDirectory) {
  // Slot 2 gives 2 + 19998 = 20000. Slot 50000 gives 69998, more than a 16-bit port can hold,
  // which is why the port is an int64_t and comes back unchanged.
  const PathCase cases[] = {
      {"/work/tolva-slot-2/src/agent", "tolva-slot-2", 20000},  // two levels below
      {"/work/tolva-slot-1", "tolva-slot-1", 19999},
      {"/work/tolva-slot-1/", "tolva-slot-1", 19999},
      {"/work/tolva-slot-3-old/x", "tolva-slot-3-old", 20001},  // whole element is the name
      {"/work/tolva-slot-1/nested/tolva-slot-5/a", "tolva-slot-5", 20003},  // nearest wins
      {"/work/tolva-slot-4/tolva-slot-0/a", "tolva-slot-4", 20002},  // 0 is no slot: walk on
      {"/work/tolva-slot-4/tolva-slot--2", "tolva-slot-4", 20002},   // negative: walk on
      {"/work/tolva-slot-4/tolva-slot-", "tolva-slot-4", 20002},     // no number
      {"/work/tolva-slot-4/tolva-slot-x", "tolva-slot-4", 20002},
      {"/work/tolva-slot- 7", "tolva-slot- 7", 20005},               // blanks before N, as %d reads
      {"/work/tolva-slot-+7", "tolva-slot-+7", 20005},
      {"/work/tolva-slot-007", "tolva-slot-007", 20005},
      {"/work/tolva-slot-50000", "tolva-slot-50000", 69998},         // no port bound here
      {"/work/tolva-slot-99999999999999999999/a", "", 0},            // does not fit 64 bits
      {"/work/Tolva-Slot-1", "", 0},                                 // prefix is exact
      {"/work/my-tolva-slot-1", "", 0},
      {"/work/tolva-slot1", "", 0},
      {"/", "", 0},
      {"relative/tolva-slot-6/dir", "tolva-slot-6", 20004},
      {"tolva-slot-6", "tolva-slot-6", 20004},
      {"relative/dir", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    Result<SlotInfo> got = slotInfoFromPath(c.path);
    if (c.wantName.empty()) {
      // The text after << is evaluated only when the assertion fails, that is, when a value is
      // present, so reading the name is valid there. The same holds for error() in the branch
      // below.
      ASSERT_FALSE(got) << c.path << " gave " << got->name;
      EXPECT_EQ(got.error().message(),
                "not inside a tolva-slot-N worktree (current path: " + c.path + ")");
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(got->name, c.wantName) << c.path;
      EXPECT_EQ(got->port, c.wantPort) << c.path;
    }
  }
}

TEST(CurrentSlotInfo, UsesTheWorkingDirectory) {
  testing::TestWorld t;
  t.cwd = "/home/dev/tolva-slot-2/tools/multitool";
  Result<SlotInfo> info = currentSlotInfo(t.world);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "tolva-slot-2");
  EXPECT_EQ(info->port, 20000);

  // The directory is still set, but the lookup itself now fails, and its error gets a prefix that
  // tells it apart from a path without a slot.
  t.cwdError = "getwd: no such file or directory";
  info = currentSlotInfo(t.world);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "getting working directory: getwd: no such file or directory");
}

TEST(SlotInfoCommand, PrintsShellAssignments) {
  testing::TestWorld t;
  t.cwd = "/home/dev/tolva-slot-2/a/b";
  ASSERT_TRUE(runSlotInfo({}, t.world));
  EXPECT_EQ(t.out.str(), "slot=tolva-slot-2\nport=20000\n");

  testing::TestWorld outside;
  outside.cwd = "/home/dev/project";
  Status st = runSlotInfo({}, outside.world);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "not inside a tolva-slot-N worktree (current path: /home/dev/project)");
  // Nothing is printed on failure, so a shell that evaluates the output sets no variables.
  EXPECT_EQ(outside.out.str(), "");
}

// A worktree entered through a symbolic link keeps the name it was entered by,
// as the shell's $PWD shows it; a stale $PWD is not trusted.
TEST(SlotInfoCommand, FollowsTheShellsPathThroughSymbolicLinks) {
  std::string dir = tolva::testing::makeTempDir();
  tolva::testing::RemoveOnExit cleanup{dir};
  // The real directory is called wt-7, which is no slot name; the link alone carries tolva-slot-3.
  // The result therefore shows which of the two paths the program used.
  std::filesystem::create_directories(dir + "/worktrees/wt-7");
  std::filesystem::create_directory_symlink(dir + "/worktrees/wt-7", dir + "/tolva-slot-3");

  // The kernel reports the resolved directory, ending in wt-7, so the slot can be found only
  // through $PWD, which names the same directory by its link.
  tolva::testing::ChildResult viaLink = tolva::testing::runChild(
      {.args = {"agent", "slot-info"}, .env = {{"PWD", dir + "/tolva-slot-3"}}, .cwd = dir + "/tolva-slot-3"});
  EXPECT_EQ(viaLink.exitCode, 0) << viaLink.err;
  EXPECT_EQ(viaLink.out, "slot=tolva-slot-3\nport=20001\n");

  // Here $PWD names the parent, not the directory the child runs in. The program falls back to the
  // resolved path, finds no slot in it and shows that path in the error.
  tolva::testing::ChildResult stale = tolva::testing::runChild(
      {.args = {"agent", "slot-info"}, .env = {{"PWD", dir}}, .cwd = dir + "/tolva-slot-3"});
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_EQ(stale.lastErrLine(),
            "not inside a tolva-slot-N worktree (current path: " + dir + "/worktrees/wt-7)");
}

}  // namespace
}  // namespace tolva::agent
