// The state file on disk: whole writes, failures, and whether the file can be
// replaced at all.
#include "dispatcher/state_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

namespace fs = std::filesystem;

// Saves the table once through a store of its own; returns the log lines.
std::vector<std::string> saveTable(const std::string& path, const std::vector<SlotConfig>& slots) {
  // Declared before the store, so that it is destroyed after it and the logger stays usable for
  // the store's whole life.
  CapturedLog log;
  StateStore store(path, log.logger());
  StateSnapshot snapshot = snapshotOf(SlotTable(slots));
  snapshot.seq = 1;
  store.save(std::move(snapshot));
  // The outcome of the save is read from the log alone: no line for success, one for a failure.
  return log.lines();
}

// The slots go in as slot-2, slot-1 and come out sorted by name. A free slot carries the zero
// time, and an empty queue is written as null, not as []. The text is compared byte for byte, so
// even a newline at the end would fail.
TEST(StateStoreSave, WritesTheWholeFileAndLeavesNoTemporaryBehind) {
  std::string dir = tolva::testing::makeTempDir();
  std::vector<std::string> lines =
      saveTable(dir + "/state.json", {{"slot-2", "http://a"}, {"slot-1", "http://b"}});
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"state.json"});
  EXPECT_EQ(tolva::testing::readFile(dir + "/state.json"),
            "{\n  \"slots\": {\n    \"slot-1\": {\n      \"status\": \"free\",\n      \"assigned_at\": "
            "\"0001-01-01T00:00:00Z\"\n    },\n    \"slot-2\": {\n      \"status\": \"free\",\n      "
            "\"assigned_at\": \"0001-01-01T00:00:00Z\"\n    }\n  },\n  \"queue\": null\n}");
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/state.json").c_str(), &info), 0);
  // The mode asked for is cut by the umask: 022 leaves 0644, 077 leaves 0600.
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
  EXPECT_TRUE(lines.empty());  // a successful save logs nothing
}

// Whatever stands at the path, a save leaves exactly the new bytes there
// and nothing beside it; a link is replaced, never followed.
TEST(StateStoreSave, ReplacesWhatStandsAtThePathInOneStep) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> plant;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"an older state file", [](const std::string& dir) { tolva::testing::writeFile(dir + "/state.json", "old"); }},
      {"a link to another file",
       [](const std::string& dir) {
         tolva::testing::writeFile(dir + "/other", "other");
         // ASSERT_EQ returns only from this lambda, which must therefore return void; the loop
         // below would still go on to its writes.
         ASSERT_EQ(::symlink((dir + "/other").c_str(), (dir + "/state.json").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    std::string dir = tolva::testing::makeTempDir();
    c.plant(dir);
    // The first write meets what was planted, the second the file that the first one left.
    for (const char* bytes : {"first", "second"}) {
      ASSERT_TRUE(writeFileAtomically(dir + "/state.json", bytes, 0600)) << c.name;
      EXPECT_EQ(tolva::testing::readFile(dir + "/state.json"), bytes) << c.name;
    }
    struct stat info {};
    // lstat looks at the path itself; stat would follow a link left standing and report the
    // regular file behind it.
    ASSERT_EQ(::lstat((dir + "/state.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    std::vector<std::string> expected{"state.json"};
    // Only the link case has this file. Its unchanged text shows that the bytes did not go through
    // the link.
    if (fs::exists(dir + "/other")) {
      EXPECT_EQ(tolva::testing::readFile(dir + "/other"), "other") << c.name;
      expected = {"other", "state.json"};
    }
    EXPECT_EQ(dirEntries(dir), expected) << c.name;
  }
}

// More pieces than one system call takes: the file still holds exactly the
// snapshot's bytes.
TEST(StateStoreSave, ALongQueueIsWrittenWholeFromItsPieces) {
  StateSnapshot snap;
  snap.slots["slot-1"] = PersistedSlot{"busy", 7, "owner/name", fixedNow(), 0};
  // Linux takes at most 1024 buffers in one gathered write; 1300 requests exceed that even at one
  // piece each.
  for (int i = 1; i <= 1300; ++i) {
    QueuedWork q;
    q.evt.event = "issue_comment";
    q.evt.repo = "owner/name";
    q.evt.issue = i;
    q.intent = "request " + std::to_string(i);
    snap.queue.push_back(encodeQueuedFragment(q));
  }
  std::string dir = tolva::testing::makeTempDir();
  // Declared outside the call so that it lives, like snap, until the write from the pieces is
  // done.
  std::string storage;
  ASSERT_TRUE(writeFileAtomically(dir + "/state.json", snapshotPieces(snap, storage), 0644));
  const std::string text = tolva::testing::readFile(dir + "/state.json");
  EXPECT_EQ(text, encodedSnapshot(snap));
  auto back = decodeState(text);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->queue.has_value());
  EXPECT_EQ(back->queue->size(), 1300u);
  EXPECT_EQ(back->queue->back().intent, "request 1300");
}

TEST(StateStoreSave, FailuresAreLoggedAndLeaveNoTemporaryBehind) {
  std::string dir = tolva::testing::makeTempDir();
  {
    EXPECT_EQ(saveTable(dir + "/missing/state.json", {{"slot-1", deadUrl()}}), std::vector<std::string>{"dispatcher: save: write failed: open " + dir +
                                                      "/missing/state.json.tmp-*: no such file or "
                                                      "directory"});
  }
  {
    // The state path is a directory that holds a file: the rename fails.
    fs::create_directories(dir + "/state.json");
    tolva::testing::writeFile(dir + "/state.json/keep", "x");
    std::vector<std::string> lines = saveTable(dir + "/state.json", {{"slot-1", deadUrl()}});
    ASSERT_EQ(lines.size(), 1u);
    const std::string line = lines[0];
    // The ending of the temporary's name is not known here, so the line is checked in two parts.
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(line.rfind("dispatcher: save: rename failed: rename " + dir + "/state.json.tmp-", 0), 0u)
        << line;
    EXPECT_NE(line.find(" " + dir + "/state.json: "), std::string::npos) << line;
    EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"state.json"});
  }
}

// Another user's file in a sticky directory cannot be renamed over, except
// by root or the directory's owner.
TEST(CheckStateFileReplaceable, RefusesOnlyWhatRenameCannotReplace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files and directories to other users";
  const std::string dir = tolva::testing::makeTempDir();
  tolva::testing::RemoveOnExit cleanup{dir};
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto makeDir = [&](const std::string& name, mode_t mode, uid_t owner) {
    const std::string d = dir + "/" + name;
    EXPECT_EQ(::mkdir(d.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so chmod sets the exact bits, the sticky one included.
    EXPECT_EQ(::chmod(d.c_str(), mode), 0);
    EXPECT_EQ(::chown(d.c_str(), owner, owner), 0);
    return d;
  };
  const std::string sticky = makeDir("sticky", 01777, 0);
  const std::string stickyOwn = makeDir("sticky-own", 01777, 65533);
  const std::string open = makeDir("open", 0777, 0);
  for (const std::string& d : {sticky, stickyOwn, open}) {
    tolva::testing::writeFile(d + "/state.json", "{}");
    // The file's owner, 65534, owns none of the three directories.
    ASSERT_EQ(::chown((d + "/state.json").c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string path;
    unsigned user;
    std::string error;  // empty: replaceable
  };
  // Only the first case is refused: 65533 is not root, does not own the file (65534) or the
  // directory (0), and the directory is sticky. Each later case changes one of these facts.
  const Case cases[] = {
      {sticky + "/state.json", 65533,
       "state file " + sticky + "/state.json belongs to user nobody (uid 65534) and cannot be replaced in the "
       "sticky directory " + sticky + "; remove it or choose another --state-file"},
      {sticky + "/state.json", 65534, ""},      // the file's owner
      {sticky + "/state.json", 0, ""},          // root
      {stickyOwn + "/state.json", 65533, ""},   // the directory's owner
      {open + "/state.json", 65533, ""},        // no sticky bit
      {sticky + "/missing.json", 65533, ""},    // nothing to replace
  };
  for (const Case& c : cases) {
    // The user is passed as a number, so the process stays root through all the cases.
    Status st = checkStateFileReplaceable(c.path, c.user);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.path << " as " << c.user;
  }
}

}  // namespace
}  // namespace tolva::dispatcher::testing
