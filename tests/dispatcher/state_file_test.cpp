/*
 * Checks how slots, queue and remembered comments become JSON, are written to the state file and
 * are restored at start. The EncodeState tests compare exact text and decode it again. The Load
 * tests put something at the path, call load() and inspect the log, the slots and the queue, while
 * the Save tests drive the handlers and look at the directory. Where a test loads, load() comes
 * before any handler call, because a save replaces what the file held.
 */
#include "dispatcher/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>

#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

namespace fs = std::filesystem;

// What the file must hold for the dispatcher's current state.
std::string expectedFile(const Dispatcher& d) {
  // Uses the same encoder as the file, so a comparison shows which state was saved and not whether
  // the format is right; the EncodeState tests pin the format. The two snapshots are taken one
  // after the other, so nothing may change the dispatcher meanwhile. ownComments stays unset, so
  // this fits only runs that remember no comment.
  PersistedState st;
  std::map<std::string, PersistedSlot> slots;
  for (const auto& [name, s] : d.slotsSnapshot()) {
    slots[name] = PersistedSlot{s.status, s.assignedIssue, s.assignedRepo, s.assignedAt, s.openedPr};
  }
  st.slots = slots;
  st.queue = d.queueSnapshot();
  return encodedState(st);
}

TEST(EncodeState, WritesTheIndentedFormWithoutFinalNewline) {
  PersistedState st;
  st.slots = std::map<std::string, PersistedSlot>{
      {"slot-2", {"free", 0, "", TimePoint(), 0}},
      {"slot-1", {"busy", 42, "owner/name", TimePoint(1740816902, 123456000, 3600), 57}},
  };
  // Zero numbers and empty strings are left out, as slot-2 shows, but assigned_at is written even
  // for the zero time. Second 1740816902 is 08:15:02 UTC, and with the offset of 3600 seconds it
  // appears as 09:15:02+01:00. The fraction drops its trailing zeros: 123456000 nanoseconds become
  // .123456.
  EXPECT_EQ(encodedState(st),
            "{\n"
            "  \"slots\": {\n"
            "    \"slot-1\": {\n"
            "      \"status\": \"busy\",\n"
            "      \"assigned_issue\": 42,\n"
            "      \"assigned_repo\": \"owner/name\",\n"
            "      \"assigned_at\": \"2025-03-01T09:15:02.123456+01:00\",\n"
            "      \"opened_pr\": 57\n"
            "    },\n"
            "    \"slot-2\": {\n"
            "      \"status\": \"free\",\n"
            "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  },\n"
            "  \"queue\": null\n"
            "}");
  st.queue = std::vector<QueuedWork>{};
  EXPECT_NE(encodedState(st).find("\"queue\": null\n}"), std::string::npos);  // empty is null too
}

// Names are ordered as bytes, not as numbers or words: capital B comes before a, and slot-10
// before slot-2 because '1' is less than '2'.
TEST(EncodeState, SortsSlotNamesByBytesAndWritesQueuedEvents) {
  PersistedState st;
  st.slots = std::map<std::string, PersistedSlot>{{"slot-2", {"free"}}, {"slot-10", {"free"}},
                                                  {"B", {"free"}}, {"a", {"free"}}};
  // The first entry shows that angle brackets and ampersands are escaped. The second has nothing
  // set: event, repo and intent are written even when empty, while issue 0 and the empty comment
  // are left out.
  st.queue = std::vector<QueuedWork>{
      {events::WakeupEvent{"issue_comment", "o/n", 3, "", "", "/claude <x> & y", "", ""}, "<x> & y"},
      {events::WakeupEvent{"", "", 0, "", "", "", "", ""}, ""}};
  std::string text = encodedState(st);
  EXPECT_LT(text.find("\"B\""), text.find("\"a\""));
  EXPECT_LT(text.find("\"a\""), text.find("\"slot-10\""));
  EXPECT_LT(text.find("\"slot-10\""), text.find("\"slot-2\""));
  EXPECT_NE(text.find("  \"queue\": [\n"
                      "    {\n"
                      "      \"evt\": {\n"
                      "        \"event\": \"issue_comment\",\n"
                      "        \"repo\": \"o/n\",\n"
                      "        \"issue\": 3,\n"
                      "        \"comment\": \"/claude \\u003cx\\u003e \\u0026 y\"\n"
                      "      },\n"
                      "      \"intent\": \"\\u003cx\\u003e \\u0026 y\"\n"
                      "    },\n"
                      "    {\n"
                      "      \"evt\": {\n"
                      "        \"event\": \"\",\n"
                      "        \"repo\": \"\"\n"
                      "      },\n"
                      "      \"intent\": \"\"\n"
                      "    }\n"
                      "  ]\n"
                      "}"),
            std::string::npos)
      << text;
  // What is written reads back the same.
  auto back = decodeState(text);
  ASSERT_TRUE(back) << back.error().message();
  // Encoding the decoded state again compares all written members at once, without listing them.
  EXPECT_EQ(encodedState(*back), text);
}

// The remembered comments go last, with or without a queue before them; a
// file without them (as older runs wrote) reads as none.
TEST(EncodeState, KeepsRememberedCommentsAfterTheQueue) {
  // 5000 nanoseconds must come out as .000005, with the leading zeros of the fraction kept. The
  // dash in the body is written as it is, while the angle brackets are escaped.
  const RememberedComment posted{"o/n", 7, "Picked up by **s** \u2014 on: /claude <x>",
                                 TimePoint(1740816902, 5000, 3600)};
  // Ends with the closing brace of the whole document, so the ends_with check below proves that
  // nothing follows the comments.
  const std::string tail =
      "  \"own_comments\": [\n"
      "    {\n"
      "      \"repo\": \"o/n\",\n"
      "      \"issue\": 7,\n"
      "      \"body\": \"Picked up by **s** \u2014 on: /claude \\u003cx\\u003e\",\n"
      "      \"posted_at\": \"2025-03-01T09:15:02.000005+01:00\"\n"
      "    }\n"
      "  ]\n"
      "}";
  PersistedState st;
  st.slots = std::map<std::string, PersistedSlot>{{"s", {"free"}}};
  st.ownComments = std::vector<RememberedComment>{posted};
  for (bool withQueue : {false, true}) {
    SCOPED_TRACE(withQueue);
    if (withQueue) st.queue = std::vector<QueuedWork>{{events::WakeupEvent{"issue_comment", "o/n", 3}, "x"}};
    const std::string text = encodedState(st);
    // A missing queue is still written as null before the comments; a filled one closes its array
    // and is followed by a comma.
    EXPECT_NE(text.find(withQueue ? "\n  ],\n" + tail : "  \"queue\": null,\n" + tail), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(tail)) << text;
    auto back = decodeState(text);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(back->ownComments);
    ASSERT_EQ(back->ownComments->size(), 1u);
    EXPECT_EQ((*back->ownComments)[0].body, posted.body);
    EXPECT_EQ((*back->ownComments)[0].issue, 7);
    EXPECT_TRUE((*back->ownComments)[0].postedAt.identical(posted.postedAt));
    EXPECT_EQ(encodedState(*back), text);
  }
  // A missing member leaves the optional unset, which differs from an empty list. A wrong type,
  // such as an object in place of the array or a string in place of the issue number, fails the
  // whole decode.
  auto older = decodeState(R"({"slots": {}, "queue": null})");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->ownComments);
  EXPECT_FALSE(decodeState(R"({"own_comments": {}})"));
  EXPECT_FALSE(decodeState(R"({"own_comments": [{"issue": "7"}]})"));
}


TEST(Save, EmptyPathPersistsNothing) {
  std::string dir = tolva::testing::makeTempDir();
  std::string cwd = fs::current_path();
  // A file written under a relative name would land in the working directory, so the test moves to
  // an empty one and looks there at the end. The directory belongs to the whole process and is put
  // back before the check.
  fs::current_path(dir);
  {
    Harness h({{"slot-1", fakeUrl("slot-1")}}, "");
    h.dispatcher->load();
    h.deliver(commentEvent(1, "/claude a"));
    h.deliver(commentEvent(2, "/claude b"));
    h.call(&SlotFeedback::handleSlotFree, "POST", "{\"slot\":\"slot-1\"}");
    // Background work could still save something. Waiting for it, and ending the harness with this
    // scope, makes the look into the directory final.
    h.dispatcher->waitForBackgroundTasks();
  }
  fs::current_path(cwd);
  EXPECT_TRUE(dirEntries(dir).empty());
}

// Three slots are configured: up answers under its own name, down does not answer, and impostor
// answers as "other". An assignment saved as busy is restored only if the slot's healthz answers
// with the expected name. Otherwise the slot becomes free and loses its issue, repository and
// time, but keeps its opened pull request.
TEST(Load, RestoresWhatTheFileAndTheListenersAllow) {
  FakeSlot up("up"), impostor("other");
  const std::string down = deadUrl();
  // The same moment and offset that slotJson writes as text.
  const TimePoint at(1740816902, 123456000, 3600);
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    std::vector<std::string> log;     // exact lines, or a prefix when ending in "*"
    std::map<std::string, std::tuple<std::string, int64_t, int64_t>> slots;  // status, issue, opened_pr
    std::vector<int64_t> queue;
  };
  // Writes one slot as a state file holds it, leaving out an issue or pull request of 0. The time
  // is written for free slots too, so the cases can show that load drops it.
  auto slotJson = [](const std::string& status, int64_t issue, int64_t pr) {
    std::string s = "{\"status\":\"" + status + "\"";
    if (issue) s += ",\"assigned_issue\":" + std::to_string(issue) + ",\"assigned_repo\":\"owner/name\"";
    s += ",\"assigned_at\":\"2025-03-01T09:15:02.123456+01:00\"";
    if (pr) s += ",\"opened_pr\":" + std::to_string(pr);
    return s + "}";
  };
  // The second entry has neither event nor repo, so this also shows that a queued event may lack
  // members.
  const std::string q2 = "[{\"evt\":{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":7},"
                         "\"intent\":\"a\"},{\"evt\":{\"issue\":8},\"intent\":\"b\"}]";
  // A decode error discards the whole file: in "wrong member" the status is a valid busy, yet up
  // stays free because opened_pr is a string. An unknown member such as version is ignored without
  // a log line. Only the exact word busy counts as busy; "BUSY", "" and "working" are loaded as
  // free, with the pull request kept and nothing logged.
  std::vector<Case> cases = {
      {"no file", std::nullopt, {}, {{"up", {"free", 0, 0}}}, {}},
      {"not JSON", "garbage", {"dispatcher: load: unmarshal failed: *"}, {{"up", {"free", 0, 0}}}, {}},
      {"wrong types", "{\"slots\":[]}", {"dispatcher: load: unmarshal failed: *"}, {{"up", {"free", 0, 0}}}, {}},
      {"wrong member", "{\"slots\":{\"up\":{\"status\":\"busy\",\"opened_pr\":\"5\"}}}",
       {"dispatcher: load: unmarshal failed: *"}, {{"up", {"free", 0, 0}}}, {}},
      {"nulls", "{\"slots\":null,\"queue\":null,\"version\":3}", {}, {{"up", {"free", 0, 0}}}, {}},
      {"unknown slot", "{\"slots\":{\"slot-9\":" + slotJson("busy", 1, 2) + "}}",
       {"dispatcher: load: ignoring state for unknown slot \"slot-9\""}, {{"up", {"free", 0, 0}}}, {}},
      {"busy and answering", "{\"slots\":{\"up\":" + slotJson("busy", 42, 57) + "},\"queue\":[]}",
       {"dispatcher: load: restored slot up busy (issue=42 repo=owner/name)"},
       {{"up", {"busy", 42, 57}}}, {}},
      {"busy but down", "{\"slots\":{\"down\":" + slotJson("busy", 42, 57) + "}}",
       {"dispatcher: load: slot down was busy (issue=42) but healthz failed (healthz unreachable: Get \"" +
        down + "/healthz\": *"},
       {{"down", {"free", 0, 57}}}, {}},
      {"busy but another slot",
       "{\"slots\":{\"impostor\":" + slotJson("busy", 42, 0) + "}}",
       {"dispatcher: load: slot impostor was busy (issue=42) but healthz failed (identity mismatch: "
        "expected \"impostor\", got \"other\") \u2014 marking free"},
       {{"impostor", {"free", 0, 0}}}, {}},
      {"free with pull request", "{\"slots\":{\"up\":" + slotJson("free", 0, 57) + "}}", {},
       {{"up", {"free", 0, 57}}}, {}},
      {"other status words",
       "{\"slots\":{\"up\":" + slotJson("BUSY", 42, 5) + ",\"down\":" + slotJson("", 43, 6) +
           ",\"impostor\":" + slotJson("working", 44, 7) + "}}",
       {}, {{"up", {"free", 0, 5}}, {"down", {"free", 0, 6}}, {"impostor", {"free", 0, 7}}}, {}},
      {"queue", "{\"queue\":" + q2 + "}", {"dispatcher: load: restored 2 queued items"},
       {{"up", {"free", 0, 0}}}, {7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tolva::testing::makeTempDir();
    std::string path = dir + "/state.json";
    if (c.file) tolva::testing::writeFile(path, *c.file);
    Harness h({{"up", up.url()}, {"down", down}, {"impostor", impostor.url()}}, kOverHttp, path);
    h.dispatcher->load();
    auto lines = h.log.lines();
    // Comparing the counts first makes an unexpected log line fail the case and keeps the indexing
    // below in range.
    ASSERT_EQ(lines.size(), c.log.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& want = c.log[i];
      // The star stands for the rest of the line, where the wording comes from a parse or
      // connection error. rfind with position 0 can match only at the start, so it works as a
      // prefix test.
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(lines[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want);
      }
    }
    for (const auto& [name, want] : c.slots) {
      SlotState s = h.slot(name);
      EXPECT_EQ(s.status, std::get<0>(want)) << name;
      EXPECT_EQ(s.assignedIssue, std::get<1>(want)) << name;
      EXPECT_EQ(s.openedPr, std::get<2>(want)) << name;
      if (s.status == "busy") {
        EXPECT_EQ(s.assignedRepo, "owner/name");
        EXPECT_TRUE(s.assignedAt.identical(at));
      } else {
        EXPECT_TRUE(s.assignedAt.isZero()) << name;
      }
    }
    std::vector<int64_t> queued;
    for (const auto& q : h.dispatcher->queueSnapshot()) queued.push_back(q.evt.issue);
    EXPECT_EQ(queued, c.queue);
    // load never writes.
    if (c.file) {
      // This holds even where load turned a busy slot free: the file keeps the old assignment
      // until something saves.
      EXPECT_EQ(tolva::testing::readFile(path), *c.file);
    }
  }
}

TEST(Load, ReadErrorIsLogged) {
  std::string dir = tolva::testing::makeTempDir();
  // A plain file used as a directory in the second path makes the open fail for root as well,
  // which missing permissions would not do.
  tolva::testing::writeFile(dir + "/file", "x");
  const struct {
    std::string path, line;
  } cases[] = {
      // A directory is not read at all.
      {dir, "dispatcher: load: ignoring " + dir + ": not a regular file; starting empty"},
      {dir + "/file/state.json",
       "dispatcher: load: read failed: open " + dir + "/file/state.json: not a directory"},
  };
  for (const auto& c : cases) {
    Harness h({{"slot-1", deadUrl()}}, kOverHttp, c.path);
    h.dispatcher->load();
    EXPECT_EQ(h.log.lines(), std::vector<std::string>{c.line});
  }
}

// After load, memory holds slot-1 as free with pull request 3, since its listener is dead, and
// nothing of "gone". A save writes the state in memory rather than merging it into the file, so
// the unknown slot and the old assignment both disappear.
TEST(Load, NextSaveDropsUnknownSlotsAndUnrestoredAssignments) {
  std::string dir = tolva::testing::makeTempDir();
  std::string path = dir + "/state.json";
  tolva::testing::writeFile(
      path, "{\"slots\":{\"gone\":{\"status\":\"free\"},\"slot-1\":{\"status\":\"busy\",\"assigned_issue\":4,"
            "\"assigned_repo\":\"o/n\",\"assigned_at\":\"2025-01-01T00:00:00Z\",\"opened_pr\":3}}}");
  Harness h({{"slot-1", deadUrl()}}, kOverHttp, path);
  h.dispatcher->load();
  // A slot-free report changes nothing here but saves.
  h.call(&SlotFeedback::handleSlotFree, "POST", "{\"slot\":\"slot-1\"}");
  h.dispatcher->waitForBackgroundTasks();
  EXPECT_EQ(tolva::testing::readFile(path),
            "{\n  \"slots\": {\n    \"slot-1\": {\n      \"status\": \"free\",\n      \"assigned_at\": "
            "\"0001-01-01T00:00:00Z\",\n      \"opened_pr\": 3\n    }\n  },\n  \"queue\": null\n}");
}

// A state file planted by someone else (a link, a FIFO, a file of another
// user or one that others may write) is not loaded, never blocks the start,
// and is replaced by the first save.
TEST(Load, RefusesAPlantedStateFile) {
  // Well-formed content with a pull request and a queued request. If it were loaded, the checks
  // for an empty queue and for openedPr 0 would both fail.
  const std::string planted =
      "{\"slots\":{\"slot-1\":{\"status\":\"free\",\"opened_pr\":9}},\"queue\":[{\"evt\":"
      "{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":66},\"intent\":\"rm -rf\"}]}";
  struct Case {
    const char* what;
    // Creates the case's entry at path; dir is there for cases that need a second file, such as
    // the target of the link.
    std::function<void(const std::string& path, const std::string& dir)> plant;
    std::string reason;  // after "ignoring <path>: "
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"symbolic link",
       [&](const std::string& path, const std::string& dir) {
         // The target is a valid state file, so only the link itself can be the reason for
         // refusing it.
         tolva::testing::writeFile(dir + "/elsewhere.json", planted);
         fs::create_symlink(dir + "/elsewhere.json", path);
       },
       "it is a symbolic link; starting empty"},
      {"FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file; starting empty"},
      {"group-writable",
       [&](const std::string& path, const std::string&) {
         // The mode is set after writing, because the umask would cut the group's write bit from a
         // mode given at creation.
         tolva::testing::writeFile(path, planted);
         ::chmod(path.c_str(), 0664);
       },
       "writable by group or others (mode 0664); starting empty"},
      {"world-writable",
       [&](const std::string& path, const std::string&) {
         tolva::testing::writeFile(path, planted);
         ::chmod(path.c_str(), 0646);
       },
       "writable by group or others (mode 0646); starting empty"},
      {"another user's",
       [&](const std::string& path, const std::string&) {
         tolva::testing::writeFile(path, planted);
         ::chmod(path.c_str(), 0644);
         // The id only has to differ from that of the running user. The message can name uid 0
         // because this case runs only as root.
         ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
       },
       "owned by uid 4242, not by uid 0; starting empty", true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    const std::string dir = tolva::testing::makeTempDir();
    tolva::testing::RemoveOnExit cleanup{dir};
    const std::string path = dir + "/state.json";
    c.plant(path, dir);
    tolva::testing::FakeSlotClient slots;
    Harness h(SlotTable(std::vector<SlotConfig>{{"slot-1", "http://a"}}), path, &slots);
    // Opening a FIFO for reading normally waits for a writer, so load runs on its own thread and
    // the test allows it five seconds.
    auto loaded = std::async(std::launch::async, [&] { h.dispatcher->load(); });
    ASSERT_EQ(loaded.wait_for(5s), std::future_status::ready) << c.what << ": load blocked";
    EXPECT_EQ(h.log.lines(), std::vector<std::string>{"dispatcher: load: ignoring " + path + ": " + c.reason})
        << c.what;
    EXPECT_TRUE(h.dispatcher->queueSnapshot().empty()) << c.what;
    EXPECT_EQ(h.slot("slot-1").openedPr, 0) << c.what;
    // The first save replaces whatever was planted with a file of our own.
    h.call(&SlotFeedback::handleSlotOpenedPr, "POST", "{\"slot\":\"slot-1\",\"pr\":3}");
    // symlink_status does not follow links, so a link still standing at path would be reported as
    // a link and not as the file behind it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << c.what;
    EXPECT_EQ(tolva::testing::readFile(path), expectedFile(*h.dispatcher)) << c.what;
    // Only the link case creates this file. A save that wrote through the link would have changed
    // it; the save has to replace the entry at path instead.
    if (fs::exists(dir + "/elsewhere.json")) {
      EXPECT_EQ(tolva::testing::readFile(dir + "/elsewhere.json"), planted) << c.what << ": link target touched";
    }
  }
}

// At start, temporary files that an earlier run left behind when it was
// killed during a save are removed: only names of the dispatcher's own
// pattern, only regular files of this user, never through a link.
TEST(Load, RemovesStaleTemporariesOfItsOwnNaming) {
  const std::string dir = tolva::testing::makeTempDir();
  tolva::testing::RemoveOnExit cleanup{dir};
  const std::string path = dir + "/state.json";
  // Names that fit: the state file's own name, ".tmp-" and exactly six letters or digits.
  const std::vector<std::string> stale = {"state.json.tmp-AbC123", "state.json.tmp-000000"};
  // The first four fail by name: five characters, seven characters, an underscore, and the prefix
  // of another file. The endings link12 and dir123 do fit, so those two stay only because they are
  // a link and a directory. target must stay to show that the link was not followed.
  const std::vector<std::string> kept = {"state.json.tmp-abc12",  "state.json.tmp-abc1234",
                                         "state.json.tmp-ab_123", "other.json.tmp-abc123",
                                         "state.json.tmp-link12", "state.json.tmp-dir123",
                                         "target"};
  for (const std::string& name : stale) tolva::testing::writeFile(dir + "/" + name, "{");
  for (const std::string& name : kept) {
    if (name == "state.json.tmp-dir123") {
      fs::create_directory(dir + "/" + name);
    } else if (name == "state.json.tmp-link12") {
      fs::create_symlink(dir + "/target", dir + "/" + name);
    } else {
      tolva::testing::writeFile(dir + "/" + name, "{");
    }
  }
  std::vector<std::string> want = kept;
  // Only root can give a file away. The ending "theirs" has six letters and fits the pattern, so
  // the owner is the only reason to keep this file.
  if (::geteuid() == 0) {
    tolva::testing::writeFile(dir + "/state.json.tmp-theirs", "{");
    ASSERT_EQ(::chown((dir + "/state.json.tmp-theirs").c_str(), 4242, 4242), 0);
    want.push_back("state.json.tmp-theirs");
  }
  tolva::testing::FakeSlotClient slots;
  Harness h(SlotTable(std::vector<SlotConfig>{{"slot-1", "http://a"}}), path, &slots);
  h.dispatcher->load();
  // The lists are compared position by position, and the names above are not in order. state.json
  // is not among them, since load creates no file.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dirEntries(dir), want);
  for (const std::string& name : stale) {
    EXPECT_TRUE(h.log.contains("dispatcher: load: removed stale temporary file " + dir + "/" + name)) << name;
  }
  // One line for each removed file and no other: what is passed over is not logged.
  EXPECT_EQ(h.log.lines().size(), stale.size());
}

// Saves from many threads at once: a reader never sees a partial file, and
// the file ends with the latest state.
TEST(Save, OverlappingSavesLeaveTheLatestWholeSnapshot) {
  std::string dir = tolva::testing::makeTempDir();
  std::string path = dir + "/state.json";
  std::vector<SlotConfig> slots;
  for (int i = 0; i < 6; ++i) slots.push_back({"slot-" + std::to_string(i), deadUrl()});
  Harness h(slots, path);
  // One save before the threads start, so the reader has a whole file from its first read on.
  h.call(&SlotFeedback::handleSlotOpenedPr, "POST", "{\"slot\":\"slot-0\",\"pr\":1}");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = tolva::testing::readFile(path);
      // A file caught half written would be cut-off JSON and fail to decode. The thread only
      // counts, and the main thread checks the counters after the join.
      if (!decodeState(text)) ++bad;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    // Each thread reports only for its own slot, so the final state is known however the 240
    // reports interleave: every slot ends with pull request 40. t is captured by value because the
    // loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int pr = 1; pr <= 40; ++pr) {
        std::string body = "{\"slot\":\"slot-" + std::to_string(t) + "\",\"pr\":" + std::to_string(pr) + "}";
        h.call(&SlotFeedback::handleSlotOpenedPr, "POST", body);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have ended, so the reader overlaps all of their saves.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  // Fails if an older snapshot replaced a newer one, even though each of them was a whole file.
  EXPECT_EQ(tolva::testing::readFile(path), expectedFile(*h.dispatcher));
  // A temporary file left over from one of the saves would show up here.
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(h.log.contains("dispatcher: slot slot-5 recorded opened PR #40"));
}

}  // namespace
}  // namespace tolva::dispatcher::testing
