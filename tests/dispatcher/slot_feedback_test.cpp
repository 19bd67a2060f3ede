/*
 * Checks how slots are given up and how that moves the queue: by a stop command, a closed pull
 * request, or a slot's own report over HTTP. A test builds a dispatcher whose slots are already
 * busy, sends it an event, a direct call or a report, then compares slot states, log lines,
 * comments, the queue and the saved state. Freeing a slot while a request waits starts a drain in
 * the background. Tests that let it run on its own therefore wait for its log line or for the
 * background tasks before they read the slot again.
 */
#include "dispatcher/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <system_error>

#include "dispatcher/control_api.h"
#include "dispatcher/state_file.h"
#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

// A fixed, non-zero time, so a test can tell an assignedAt that was left alone from one that was
// reset.
const TimePoint kEarlier(1740000000, 500, 0);

// A dispatcher whose table starts with the given slot states and queue, over
// the given slot client or else real HTTP.
struct BusyHarness {
  // The state file lies in a fresh temporary directory and is not created here, so its existence
  // later means that the dispatcher has saved. path is built from dir, which must stay declared
  // before it. A slot with no entry in state starts out free.
  BusyHarness(std::vector<SlotConfig> slots, std::map<std::string, PersistedSlot> state,
              std::vector<QueuedWork> queue = {}, SlotClient* client = nullptr)
      : dir(tolva::testing::makeTempDir()), path(dir + "/state.json") {
    SlotTable table = tableWith(slots, state, queue);
    h = client ? std::make_unique<Harness>(std::move(table), path, client)
               : std::make_unique<Harness>(std::move(table), kOverHttp, path);
  }
  bool saved() const { return std::filesystem::exists(path); }
  std::string dir, path;
  std::unique_ptr<Harness> h;
};

// A stop, or the closing of a pull request, also withdraws a request that is
// still waiting in the queue for that issue.
TEST(StopSlotForIssue, WithdrawsTheQueuedRequestOfTheIssue) {
  struct Case {
    const char* what;
    std::string event;
    std::vector<PostedComment> comments;
  };
  // The command word matches in any letter case, as Cancel shows. Closing a pull request withdraws
  // the request just as a stop does, but posts no acknowledgement.
  const Case cases[] = {
      {"/claude stop", commentEvent(50, "/claude stop"),
       {{"owner/name", 50, "Stopping work on this issue."}}},
      {"/claude cancel", commentEvent(50, "/claude Cancel"),
       {{"owner/name", 50, "Stopping work on this issue."}}},
      {"closed pull request",
       "{\"event\":\"pull_request_closed\",\"repo\":\"owner/name\",\"issue\":50,\"status\":\"merged\"}",
       {}},
  };
  for (const Case& c : cases) {
    // Declared before the harness that is given its address, and so destroyed after it.
    tolva::testing::FakeSlotClient slots;
    BusyHarness b({{"slot-1", "http://a"}}, {{"slot-1", {"busy", 42, "owner/name", kEarlier, 0}}},
                  {QueuedWork{events::WakeupEvent{"issue_comment", "owner/name", 50}, "fifty"},
                   QueuedWork{events::WakeupEvent{"issue_comment", "other/repo", 50}, "other repo"},
                   QueuedWork{events::WakeupEvent{"issue_comment", "owner/name", 51}, "fifty-one"}},
                  &slots);
    Harness& h = *b.h;
    h.deliver(c.event);
    std::vector<std::string> issues;
    for (const QueuedWork& q : h.dispatcher->queueSnapshot()) {
      issues.push_back(q.evt.repo + "#" + std::to_string(q.evt.issue));
    }
    // Both repo and issue must match: other/repo#50 shares the number and owner/name#51 the repo,
    // and both stay, in their old order.
    EXPECT_EQ(issues, (std::vector<std::string>{"other/repo#50", "owner/name#51"})) << c.what;
    EXPECT_TRUE(h.log.contains("dispatcher: removed queued request for issue=50 repo=owner/name after stop"))
        << c.what;
    // Slot-1 is busy with issue 42, not 50, so the search for a slot finds nothing although the
    // queue did hold a match. The two steps are logged separately.
    EXPECT_TRUE(h.log.contains("dispatcher: no busy slot found for stop: repo=owner/name issue=50")) << c.what;
    EXPECT_EQ(h.commenter.comments(), c.comments) << c.what;
    EXPECT_TRUE(slots.calls().empty()) << c.what << ": no slot is told anything";
    EXPECT_EQ(h.slot("slot-1").assignedIssue, 42) << c.what;
    // The withdrawal is saved.
    auto saved = decodeState(tolva::testing::readFile(b.path));
    // Reading the file back shows more than that a save took place: it must hold the queue as it
    // stands after the withdrawal, two requests out of three.
    ASSERT_TRUE(saved && saved->queue) << c.what;
    EXPECT_EQ(saved->queue->size(), 2u) << c.what;
  }
}

// A background drain that cannot be started (no thread) leaves nothing
// counted, and the stop is acknowledged all the same.
TEST(BackgroundTasks, AStartFailureLeavesNothingCounted) {
  tolva::testing::FakeSlotClient slots;
  // Throws before the task is run or kept, with the exception type std::thread uses when the
  // system cannot give it a thread.
  TaskStarter failing = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  // A request waits, so each freed slot starts a drain.
  Harness h(tableWith({{"slot-1", "http://a"}, {"slot-2", "http://b"}},
                      {{"slot-1", {"busy", 42, "owner/name", kEarlier, 0}},
                       {"slot-2", {"busy", 43, "owner/name", kEarlier, 0}}},
                      {QueuedWork{events::WakeupEvent{"issue_comment", "owner/name", 50}, "queued"}}),
            "", &slots, failing);
  // Frees slot-1 and so causes the first failed start; the report for slot-2 below causes the
  // second. Neither caller sees the exception: the comment is still posted and the report still
  // gets 200.
  h.deliver(commentEvent(42, "/claude stop"));
  EXPECT_EQ(h.commenter.comments(),
            (std::vector<PostedComment>{{"owner/name", 42, "Stopping work on this issue."}}));
  EXPECT_EQ(h.call(&SlotFeedback::handleSlotFree, "POST", "{\"slot\":\"slot-2\"}").status, 200);
  size_t failures = 0;
  for (const std::string& line : h.log.lines()) {
    // The comparison adds 1 for a matching line and 0 otherwise. The word "thread" comes from the
    // exception thrown above; the system's own error text follows it and is not compared.
    failures += line.rfind("dispatcher: could not start background task: thread: ", 0) == 0;
  }
  EXPECT_EQ(failures, 2u);
  auto idle = std::async(std::launch::async, [&] { h.dispatcher->waitForBackgroundTasks(); });
  ASSERT_EQ(idle.wait_for(5s), std::future_status::ready) << "a task that never started is still counted";
}

TEST(BackgroundTasks, NoTaskStartsWhileNothingIsQueued) {
  tolva::testing::FakeSlotClient slots;
  std::atomic<int> started{0};
  // Runs the task on the calling thread, so a drain is complete by the time the handler returns
  // and the queue can be checked without waiting.
  TaskStarter counting = [&started](std::function<void()> task) {
    ++started;
    task();
  };
  Harness h(tableWith({{"slot-1", "http://a"}}, {{"slot-1", {"busy", 42, "owner/name", kEarlier, 0}}}), "",
            &slots, counting);
  EXPECT_EQ(h.call(&SlotFeedback::handleSlotFree, "POST", "{\"slot\":\"slot-1\"}").status, 200);
  EXPECT_EQ(started, 0);
  // With a request waiting, the next report drains it.
  h.deliver(commentEvent(43, "/claude first"));
  // The report above freed slot-1 and issue 43 has just taken it, so 44 has to wait. The next
  // report frees the slot again and the single drain takes 44 from the queue.
  h.deliver(commentEvent(44, "/claude second"));
  ASSERT_EQ(h.dispatcher->queueSnapshot().size(), 1u);
  EXPECT_EQ(h.call(&SlotFeedback::handleSlotFree, "POST", "{\"slot\":\"slot-1\"}").status, 200);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(h.dispatcher->queueSnapshot().size(), 0u);
}

TEST(StopSlotForIssue, StopsTheBusySlotAndDrainsTheQueue) {
  FakeSlot one("slot-1"), two("slot-2");
  // Slot-2 stays busy throughout, so the queued issue 50 can go nowhere but to slot-1 once the
  // stop has freed it.
  BusyHarness b({{"slot-1", one.url()}, {"slot-2", two.url()}},
                {{"slot-1", {"busy", 42, "owner/name", kEarlier, 57}},
                 {"slot-2", {"busy", 43, "owner/name", kEarlier, 0}}},
                {QueuedWork{events::WakeupEvent{"issue_comment", "owner/name", 50}, "queued"}});
  Harness& h = *b.h;
  h.dispatcher->slotFeedback().stopSlotForIssue("owner/name", 42);
  // Read by index and not by count, because the drain may already have added a second message for
  // issue 50. The stop has to be the first, and has to have arrived by the time the call returns.
  EXPECT_EQ(one.wakeups().at(0), "{\"event\":\"stop\",\"issue\":42,\"repo\":\"owner/name\"}");
  EXPECT_TRUE(h.log.contains("dispatcher: slot slot-1 marked free after stop"));
  EXPECT_TRUE(b.saved());
  // The drain in the background hands the queued request to the freed slot.
  ASSERT_TRUE(h.log.waitFor("dispatcher: queue drain: assigned issue=50 repo=owner/name to slot=slot-1"));
  // The log line alone does not show that the task has ended; after this wait it no longer changes
  // the slot read below.
  h.dispatcher->waitForBackgroundTasks();
  SlotState s = h.slot("slot-1");
  EXPECT_EQ(s.assignedIssue, 50);
  EXPECT_EQ(s.openedPr, 0);  // cleared by the stop
  EXPECT_EQ(h.slot("slot-2").assignedIssue, 43);
}

TEST(StopSlotForIssue, UnreachableSlotIsFreedAllTheSame) {
  FakeSlot one("slot-1");
  // No queue is given, so no drain follows and the last log lines are those of the stop itself.
  BusyHarness live({{"slot-1", one.url()}}, {{"slot-1", {"busy", 42, "owner/name", kEarlier, 57}}});
  Harness& h = *live.h;
  ASSERT_EQ(h.slot("slot-1").status, "busy");
  const std::string url = one.url();
  one.server.stop();
  h.dispatcher->slotFeedback().stopSlotForIssue("owner/name", 42);
  auto lines = h.log.lines();
  // Guards the index size() - 2 below, which would wrap round for a shorter log.
  ASSERT_GE(lines.size(), 2u);
  // The order matters: the failed signal is logged first and the slot is freed after it. The
  // transport's own error text follows the prefix and is left out of the comparison.
  EXPECT_EQ(lines[lines.size() - 2].rfind("dispatcher: stop signal to slot slot-1 failed: Post \"" + url +
                                              "/wakeup\": ",
                                          0),
            0u)
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "dispatcher: slot slot-1 marked free after stop");
  SlotState s = h.slot("slot-1");
  EXPECT_EQ(s.status, "free");
  EXPECT_EQ(s.assignedIssue, 0);
  EXPECT_EQ(s.assignedRepo, "");
  EXPECT_EQ(s.openedPr, 0);
  // A stop clears the issue, repo and pull request but leaves the time of assignment, unlike a
  // report to /slot/free, after which it is zero.
  EXPECT_TRUE(s.assignedAt.identical(kEarlier));
  EXPECT_TRUE(live.saved());
}

TEST(StopSlotForIssue, MatchesExactlyOneBusySlotOnRepoAndIssue) {
  FakeSlot one("slot-1"), two("slot-2"), three("slot-3");
  // Slots 1 and 2 hold the same issue, to show that one stop frees a single slot. Slot-3 has 42 as
  // its opened pull request while working on issue 7, and must not match.
  BusyHarness b({{"slot-1", one.url()}, {"slot-2", two.url()}, {"slot-3", three.url()}},
                {{"slot-1", {"busy", 42, "owner/name", kEarlier, 0}},
                 {"slot-2", {"busy", 42, "owner/name", kEarlier, 0}},
                 {"slot-3", {"busy", 7, "owner/name", kEarlier, 42}}});
  Harness& h = *b.h;

  h.dispatcher->slotFeedback().stopSlotForIssue("Owner/Name", 42);  // case matters
  EXPECT_EQ(h.log.lines().back(), "dispatcher: no busy slot found for stop: repo=Owner/Name issue=42");
  // Nothing matched, so nothing changed and no state file is written.
  EXPECT_FALSE(b.saved());

  h.dispatcher->slotFeedback().stopSlotForIssue("owner/name", 42);
  int freed = 0;
  for (const auto& [name, s] : h.dispatcher->slotsSnapshot()) freed += s.status == "free";
  // Which of the two matching slots is freed is left open; the test fixes the number alone.
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(h.slot("slot-3").status, "busy");
  EXPECT_TRUE(three.wakeups().empty());
}

TEST(HandlePullRequestClosed, StopsOnlyTheSlotAssignedToThatNumber) {
  FakeSlot one("slot-1"), two("slot-2");
  // The number of a closed pull request is compared with the assigned issue, not with openedPr.
  // Closing 8 therefore leaves slot-2 busy on issue 3, although it opened 8, while closing 9 stops
  // slot-1, which was assigned 9.
  BusyHarness b({{"slot-1", one.url()}, {"slot-2", two.url()}},
                {{"slot-1", {"busy", 9, "owner/name", kEarlier, 0}},
                 {"slot-2", {"busy", 3, "owner/name", kEarlier, 8}}});
  Harness& h = *b.h;
  h.deliver("{\"event\":\"pull_request_closed\",\"repo\":\"owner/name\",\"issue\":8,\"status\":\"merged\"}");
  EXPECT_EQ(h.log.lines().back(), "dispatcher: no busy slot found for stop: repo=owner/name issue=8");
  EXPECT_EQ(h.slot("slot-2").status, "busy");
  EXPECT_EQ(h.slot("slot-2").openedPr, 8);

  h.deliver("{\"event\":\"pull_request_closed\",\"repo\":\"owner/name\",\"issue\":9,\"status\":\"closed\"}");
  EXPECT_TRUE(h.log.contains("dispatcher: PR#9 closed in repo=owner/name \u2014 stopping any assigned slot"));
  EXPECT_EQ(h.slot("slot-1").status, "free");
  EXPECT_EQ(one.wakeups().back(), "{\"event\":\"stop\",\"issue\":9,\"repo\":\"owner/name\"}");
  EXPECT_TRUE(h.commenter.comments().empty());
}

// The reports that /slot/free and /slot/opened-pr refuse, and their answers.
struct RefusedReport {
  std::string path, method, body;
  int status;
  std::string reply;
};
// The rows show the order of the checks: method, then the fields, then whether the slot is known.
// A GET with a valid body is thus 405, and an unknown slot gets 404 once its report is well
// formed. Slot names are compared with case. A pr has to be a positive number written as an
// integer: 17.0 is refused like 17.5 and "17". The tests that use these rows configure slot-1
// alone, so slot-2 and slot-9 are unknown.
const RefusedReport kRefusedReports[] = {
    {"/slot/free", "GET", "{\"slot\":\"slot-1\"}", 405, "method not allowed\n"},
    {"/slot/free", "PUT", "{\"slot\":\"slot-1\"}", 405, "method not allowed\n"},
    {"/slot/free", "POST", "", 400, "slot is required\n"},
    {"/slot/free", "POST", "{", 400, "slot is required\n"},
    {"/slot/free", "POST", "{\"slot\":\"\"}", 400, "slot is required\n"},
    {"/slot/free", "POST", "{\"slot\":1}", 400, "slot is required\n"},
    {"/slot/free", "POST", "[\"slot-1\"]", 400, "slot is required\n"},
    {"/slot/free", "POST", "null", 400, "slot is required\n"},
    {"/slot/free", "POST", "{\"slot\":\"slot-9\"}", 404, "unknown slot\n"},
    {"/slot/free", "POST", "{\"slot\":\"Slot-1\"}", 404, "unknown slot\n"},
    {"/slot/opened-pr", "GET", "{\"slot\":\"slot-1\",\"pr\":3}", 405, "method not allowed\n"},
    {"/slot/opened-pr", "POST", "", 400, "slot and pr are required\n"},
    {"/slot/opened-pr", "POST", "{\"slot\":\"slot-1\"}", 400, "slot and pr are required\n"},
    {"/slot/opened-pr", "POST", "{\"slot\":\"slot-1\",\"pr\":0}", 400, "slot and pr are required\n"},
    {"/slot/opened-pr", "POST", "{\"slot\":\"slot-1\",\"pr\":-4}", 400, "slot and pr are required\n"},
    {"/slot/opened-pr", "POST", "{\"slot\":\"slot-1\",\"pr\":\"17\"}", 400, "slot and pr are required\n"},
    {"/slot/opened-pr", "POST", "{\"slot\":\"slot-1\",\"pr\":17.5}", 400, "slot and pr are required\n"},
    {"/slot/opened-pr", "POST", "{\"slot\":\"slot-1\",\"pr\":17.0}", 400, "slot and pr are required\n"},
    {"/slot/opened-pr", "POST", "{\"slot\":\"\",\"pr\":17}", 400, "slot and pr are required\n"},
    {"/slot/opened-pr", "POST", "{\"pr\":17}", 400, "slot and pr are required\n"},
    {"/slot/opened-pr", "POST", "{\"slot\":\"slot-2\",\"pr\":17}", 404, "unknown slot\n"},
};

// Sends `path` its refused reports: each gets its answer, and one with the
// wrong method is refused before its body is read.
void expectRefusedReports(Harness& h, const std::string& path) {
  for (const RefusedReport& c : kRefusedReports) {
    if (c.path != path) continue;
    FakeRequest req(c.method, c.body);
    ServerResponse r = h.answer(path, req);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    // The flag is checked for wrong methods alone, since the other refusals may depend on the
    // body.
    if (c.status == 405) {
      EXPECT_FALSE(req.bodyRead) << path;
    }
  }
}

TEST(HandleSlotFree, ValidatesTheReport) {
  BusyHarness b({{"slot-1", deadUrl()}}, {});
  Harness& h = *b.h;
  expectRefusedReports(h, "/slot/free");
  // A refused report leaves no trace: no log line and no saved state.
  EXPECT_TRUE(h.log.lines().empty());
  EXPECT_FALSE(b.saved());
}

TEST(HandleSlotFree, FreesTheSlotKeepsItsPullRequestAndDrains) {
  FakeSlot one("slot-1");
  BusyHarness b({{"slot-1", one.url()}}, {{"slot-1", {"busy", 42, "owner/name", kEarlier, 57}}},
                {QueuedWork{events::WakeupEvent{"issue_comment", "owner/name", 50}, "next"}});
  Harness& h = *b.h;
  // Only the first JSON value counts; other keys and letter case of keys too.
  ServerResponse r = h.call(&SlotFeedback::handleSlotFree, "POST", "{\"Slot\":\"slot-1\",\"x\":1} trailing");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(h.log.contains("dispatcher: slot slot-1 marked free"));
  EXPECT_TRUE(b.saved());
  ASSERT_TRUE(h.log.waitFor("dispatcher: queue drain: assigned issue=50 repo=owner/name to slot=slot-1"));
  h.dispatcher->waitForBackgroundTasks();
  // The number 57 survives both the report and the new assignment to issue 50; a stop would have
  // set it to 0.
  EXPECT_EQ(h.slot("slot-1").openedPr, 57);
  EXPECT_TRUE(one.wakeups().size() == 1u);  // nothing sent to the slot by the report itself

  // A report for a free slot resets it all the same, to the zero time.
  r = h.call(&SlotFeedback::handleSlotFree, "POST", "{\"slot\":\"slot-1\"}");
  EXPECT_EQ(r.status, 200);
  h.dispatcher->waitForBackgroundTasks();
  r = h.call(&SlotFeedback::handleSlotFree, "POST", "{\"slot\":\"slot-1\"}");
  EXPECT_EQ(r.status, 200);
  h.dispatcher->waitForBackgroundTasks();
  SlotState s = h.slot("slot-1");
  EXPECT_EQ(s.status, "free");
  EXPECT_TRUE(s.assignedAt.isZero());
  // A free slot's issue and repo do not appear in the reply, but opened_pr does because it is
  // still 57. The zero time is written as the first day of year 1.
  EXPECT_EQ(slotsReply({{"slot-1", s}}, 0),
            "{\"queue_length\":0,\"slots\":{\"slot-1\":{\"Config\":{\"Name\":\"slot-1\",\"URL\":\"" +
                one.url() + "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\",\"opened_pr\":57}}}");
}

TEST(HandleSlotOpenedPr, ValidatesAndRecordsTheNumber) {
  BusyHarness b({{"slot-1", deadUrl()}}, {});
  Harness& h = *b.h;
  expectRefusedReports(h, "/slot/opened-pr");
  // Checked before the valid report below, so that the file found at the end can only come from
  // that report.
  EXPECT_FALSE(b.saved());

  ServerResponse r = h.call(&SlotFeedback::handleSlotOpenedPr, "POST", "{\"pr\":17,\"slot\":\"slot-1\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(h.log.lines().back(), "dispatcher: slot slot-1 recorded opened PR #17");
  EXPECT_EQ(h.slot("slot-1").openedPr, 17);
  // Recording a pull request does not depend on the slot being busy and does not change its
  // status.
  EXPECT_EQ(h.slot("slot-1").status, "free");
  EXPECT_TRUE(b.saved());
}

}  // namespace
}  // namespace tolva::dispatcher::testing
