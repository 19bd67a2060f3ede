/*
 * Sends comment events through a dispatcher harness and checks where each request ends up. A
 * follow-up goes to the slot already working on its issue, a pull request to the free slot that
 * opened it, and other requests to the first free slot in table order that passes an identity
 * check and then takes the message; if none does, the request is queued, once per issue. A failure
 * at a new slot moves on to the next, but one at the issue's own slot or the pull request's owner
 * drops the request. The tests read the result from the log, the posted comments, the slot table,
 * the queue and the state file.
 */
#include "dispatcher/messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "dispatcher_harness.h"
#include "dispatcher/control_api.h"

namespace tolva::dispatcher::testing {
namespace {

// A std::string made from the constant once, for the PostedComment values that are compared below.
const std::string kTaken(kQueuedAck);

// Starting rfind at position 0 allows a match only at the very front, so the rest of a long string
// is not searched.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(DispatchIssue, NewRequestGoesToTheFirstFreeSlotThatPassesBothRequests) {
  std::string dir = tolva::testing::makeTempDir();
  Harness h({{"slot-a", fakeUrl("slot-a")}, {"slot-b", fakeUrl("slot-b")}, {"slot-c", fakeUrl("slot-c")}},
            dir + "/state.json");
  // The first two slots fail at different stages: slot-a at the identity check, slot-b only once
  // the message is delivered. Both must lead on to slot-c.
  h.slots.failIdentity("slot-a", "healthz returned 503");
  h.slots.failDelivery("slot-b", "slot returned HTTP 500: boom");

  EXPECT_EQ(h.deliver(commentEvent(42, "/claude fix <it> now")).status, 200);

  // The order of the lines is the order in which the slots were tried. A failed slot costs one log
  // line, not the request.
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{
                               "dispatcher: slot slot-a identity check failed: healthz returned 503",
                               "dispatcher: slot slot-b unreachable: slot returned HTTP 500: boom",
                               "dispatcher: assigned issue=42 repo=owner/name to slot=slot-c"}));
  // The user hears only of the slot that took the work; the two failures stay in the log.
  EXPECT_EQ(h.commenter.comments(),
            (std::vector<PostedComment>{{"owner/name", 42, pickedUpAck("slot-c", "fix <it> now")}}));
  // A slot that fails the identity check is never sent the message itself.
  EXPECT_EQ(h.slots.messagesTo("slot-a").size(), 0u);
  EXPECT_EQ(h.slots.messagesTo("slot-c"), (std::vector<std::string>{
                             "{\"dispatcher_url\":\"http://127.0.0.1:18081\",\"event\":\"dispatch\","
                             "\"intent\":\"fix \\u003cit\\u003e now\",\"issue\":42,\"repo\":"
                             "\"owner/name\",\"title\":\"Title 42\",\"user\":\"alice\"}"}));
  SlotState s = h.slot("slot-c");
  EXPECT_EQ(s.status, "busy");
  EXPECT_EQ(s.assignedIssue, 42);
  EXPECT_EQ(s.assignedRepo, "owner/name");
  EXPECT_TRUE(s.assignedAt.identical(fixedNow()));
  // The failed slots stay free and untouched.
  EXPECT_EQ(h.slot("slot-a").status, "free");
  EXPECT_EQ(h.slot("slot-b").status, "free");
  // The assignment has reached the state file by the time the delivery returns.
  EXPECT_NE(tolva::testing::readFile(dir + "/state.json").find("\"assigned_issue\": 42"),
            std::string::npos);
}

// A slot that stalls holds up only the request on its way to it: requests
// for other issues are assigned or queued at once and the views answer; a
// request for the same issue waits for it; and the stalled request, once it
// fails, takes its place in the queue by arrival.
TEST(DispatchIssue, AStalledSlotHoldsUpOnlyTheRequestOnItsWay) {
  Harness h({{"slot-a", fakeUrl("slot-a")}, {"slot-b", fakeUrl("slot-b")}});
  // Holding keeps the request waiting at slot-a, and the failure takes effect once it is let go.
  h.slots.hold("slot-a");
  h.slots.failIdentity("slot-a", "healthz unreachable: timeout");
  // This delivery blocks while the slot is held, so it needs its own thread.
  auto first = std::async(std::launch::async, [&] { return h.deliver(commentEvent(1, "/claude one")).status; });
  // Without this wait, issue 2 could reach the dispatcher first and be the one caught at slot-a.
  ASSERT_TRUE(h.slots.waitUntilHeld("slot-a"));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.deliver(commentEvent(2, "/claude two")).status, 200);
  // At this point slot-b has issue 2 and slot-a is being tried for issue 1, so issue 3 is queued
  // at once instead of waiting for either.
  EXPECT_EQ(h.deliver(commentEvent(3, "/claude three")).status, 200);
  EXPECT_EQ(h.request("/slots", "GET").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "held up behind the stalled slot";
  EXPECT_EQ(h.slot("slot-b").assignedIssue, 2);
  // A slot being tried still shows as free; it turns busy only when it has accepted the request.
  EXPECT_EQ(h.slot("slot-a").status, "free");
  auto followUp = std::async(std::launch::async, [&] { return h.deliver(commentEvent(1, "/claude more")).status; });
  // The timeout is the wanted outcome: the second request for issue 1 has to wait until the fate
  // of the first is known.
  EXPECT_EQ(followUp.wait_for(200ms), std::future_status::timeout) << "overtook the request on its way";

  h.slots.release("slot-a");
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(followUp.get(), 200);
  // Background work may still touch the queue after the replies have been sent, so it has to
  // finish before the snapshot.
  h.dispatcher->waitForBackgroundTasks();
  std::vector<std::pair<int64_t, std::string>> queued;
  for (const QueuedWork& q : h.dispatcher->queueSnapshot()) queued.emplace_back(q.evt.issue, q.intent);
  // Issue 1 stands ahead of issue 3 because it arrived earlier, although it was queued later, as
  // the queue lengths in the log show. Its intent is "more" because the waiting follow-up then
  // updated the queued entry instead of adding a second one.
  EXPECT_EQ(queued, (std::vector<std::pair<int64_t, std::string>>{{1, "more"}, {3, "three"}}));
  EXPECT_TRUE(h.log.contains("dispatcher: queued issue=3 repo=owner/name (queue len=1)"));
  EXPECT_TRUE(h.log.contains("dispatcher: queued issue=1 repo=owner/name (queue len=2)"));
}

// A slot that reports back while a request is being tried elsewhere finds
// nothing queued yet; the request, once it fails there and is queued, is
// drained to it.
TEST(DispatchIssue, ASlotFreedWhileARequestIsTriedElsewhereGetsItOnceQueued) {
  // slot-a starts out busy with issue 1, so slot-b is the only one that can be tried for issue 2.
  Harness h(tableWith({{"slot-a", fakeUrl("slot-a")}, {"slot-b", fakeUrl("slot-b")}},
                      {{"slot-a", {"busy", 1, "owner/name", TimePoint(1740000000, 0, 0), 0}}}),
            "", nullptr);
  h.slots.hold("slot-b");
  h.slots.failIdentity("slot-b", "healthz returned 503");
  auto request = std::async(std::launch::async, [&] { return h.deliver(commentEvent(2, "/claude two")).status; });
  ASSERT_TRUE(h.slots.waitUntilHeld("slot-b"));
  // The report comes while issue 2 is still held at slot-b. The queue is empty, so this report by
  // itself has nothing to hand out.
  EXPECT_EQ(h.call(&SlotFeedback::handleSlotFree, "POST", "{\"slot\":\"slot-a\"}").status, 200);
  h.slots.release("slot-b");
  EXPECT_EQ(request.get(), 200);
  // The drain runs in the background after the request has been answered, so its log line is
  // awaited before the slot is looked at.
  ASSERT_TRUE(h.log.waitFor("dispatcher: queue drain: assigned issue=2 repo=owner/name to slot=slot-a"))
      << ::testing::PrintToString(h.log.lines());
  h.dispatcher->waitForBackgroundTasks();
  EXPECT_EQ(h.slot("slot-a").assignedIssue, 2);
  EXPECT_TRUE(h.dispatcher->queueSnapshot().empty());
}

TEST(DispatchIssue, SlotReportingAnotherNameIsNeverChosen) {
  // The fake answers with "tolva-slot-1" while the table calls it "slot-1". A URL that leads to
  // the wrong slot is caught by this difference before any work is sent.
  FakeSlot slot("tolva-slot-1");
  Harness h({{"slot-1", slot.url()}}, kOverHttp);
  h.deliver(commentEvent(5, "/claude go"));
  EXPECT_EQ(h.log.lines(),
            (std::vector<std::string>{"dispatcher: slot slot-1 identity check failed: identity "
                                      "mismatch: expected \"slot-1\", got \"tolva-slot-1\"",
                                      "dispatcher: queued issue=5 repo=owner/name (queue len=1)"}));
  // With its only slot ruled out the request is queued, and the user gets the ordinary
  // acknowledgement without the reason.
  EXPECT_EQ(h.commenter.comments(), (std::vector<PostedComment>{{"owner/name", 5, kTaken}}));
  EXPECT_TRUE(slot.wakeups().empty());
}

TEST(DispatchIssue, FollowUpGoesToTheStickySlotWithoutIdentityCheck) {
  std::string dir = tolva::testing::makeTempDir();
  std::string state = dir + "/state.json";
  Harness h({{"slot-1", fakeUrl("slot-1")}, {"slot-2", fakeUrl("slot-2")}}, state);
  h.deliver(commentEvent(42, "/claude start"));
  ASSERT_EQ(h.slot("slot-1").assignedIssue, 42);
  // The count is taken after the first assignment, which did make a check, so that the follow-up
  // can be shown to add none.
  const size_t checks = h.slots.identityChecks("slot-1");
  // Removed so that its return at the end proves another save.
  std::filesystem::remove(state);
  // The clock is moved on so that a rewritten assignment time would differ from fixedNow().
  h.setNow(TimePoint(1740900000, 0, 0));

  h.deliver(commentEvent(42, "/claude also add tests"));

  EXPECT_EQ(h.slots.identityChecks("slot-1"), checks);
  ASSERT_EQ(h.slots.messagesTo("slot-1").size(), 2u);
  EXPECT_NE(h.slots.messagesTo("slot-1")[1].find("\"intent\":\"also add tests\""), std::string::npos);
  // slot-2 is free the whole time but not asked: work on one issue stays with one slot.
  EXPECT_TRUE(h.slots.callsTo("slot-2").empty());
  EXPECT_TRUE(h.slot("slot-1").assignedAt.identical(fixedNow()));  // unchanged
  EXPECT_EQ(h.log.lines().back(),
            "dispatcher: routed follow-up for issue=42 repo=owner/name to existing slot=slot-1");
  EXPECT_EQ(h.commenter.comments().back(),
            (PostedComment{"owner/name", 42, "**slot-1** received your follow-up: also add tests"}));
  EXPECT_TRUE(std::filesystem::exists(state));  // saved although nothing changed
}

TEST(DispatchIssue, FollowUpToAnUnreachableStickySlotIsDropped) {
  FakeSlot one("slot-1"), two("slot-2");
  std::string dir = tolva::testing::makeTempDir();
  std::string state = dir + "/state.json";
  Harness h({{"slot-1", one.url()}, {"slot-2", two.url()}}, kOverHttp, state);
  h.deliver(commentEvent(42, "/claude start"));
  std::filesystem::remove(state);
  // The URL is copied while the server still runs, for use in the expected message after it has
  // stopped.
  const std::string oneUrl = one.url();
  one.server.stop();
  const size_t comments = h.commenter.comments().size();

  h.deliver(commentEvent(42, "/claude more"));

  const std::string last = h.log.lines().back();
  // Only the start is compared; the reason after the colon comes from the transport.
  EXPECT_TRUE(startsWith(last, "dispatcher: sticky slot slot-1 unreachable: Post \"" + oneUrl +
                                   "/wakeup\": "))
      << last;
  // The drop shows in the log alone. No comment is posted, the other slot is not tried, nothing is
  // queued and no state is saved, while slot-1 keeps its assignment.
  EXPECT_EQ(h.commenter.comments().size(), comments);
  EXPECT_TRUE(two.server.requests().empty());
  EXPECT_TRUE(h.dispatcher->queueSnapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_EQ(h.slot("slot-1").status, "busy");
}

TEST(DispatchIssue, PullRequestGoesBackToTheFreeSlotThatOpenedIt) {
  Harness h({{"slot-a", fakeUrl("slot-a")}, {"slot-b", fakeUrl("slot-b")}});
  // The report links slot-b to number 7. Without it, slot-a would be chosen as the first free
  // slot.
  ASSERT_EQ(h.call(&SlotFeedback::handleSlotOpenedPr, "POST", "{\"slot\":\"slot-b\",\"pr\":7}").status,
            200);

  // Matched on the number alone: another repository's 7 goes there too.
  h.deliver(commentEvent(7, "/claude address review", "other/repo"));

  EXPECT_TRUE(h.slots.callsTo("slot-a").empty());
  // Unlike a follow-up to a busy slot, this is a new assignment, so the slot has to prove its name
  // once.
  EXPECT_EQ(h.slots.identityChecks("slot-b"), 1u);
  SlotState s = h.slot("slot-b");
  EXPECT_EQ(s.status, "busy");
  EXPECT_EQ(s.assignedIssue, 7);
  EXPECT_EQ(s.assignedRepo, "other/repo");
  // The link is used up by the assignment: number 7 is now the slot's assigned issue and no longer
  // its opened pull request.
  EXPECT_EQ(s.openedPr, 0);
  EXPECT_EQ(h.log.lines().back(),
            "dispatcher: routed PR follow-up for issue=7 repo=other/repo to PR-owner slot=slot-b");
  EXPECT_EQ(h.commenter.comments().back(),
            (PostedComment{"other/repo", 7, pickedUpAck("slot-b", "address review")}));
}

TEST(DispatchIssue, FailingPullRequestOwnerDropsTheRequest) {
  struct Case {
    CannedReply health, wakeup;
    std::string logPrefix;
  };
  // The first row fails at the identity check and the second at delivery. An empty health body
  // gives no name to compare and passes, which is how the second row gets as far as the wakeup.
  const Case cases[] = {
      {CannedReply{200, "{\"slot\":\"slot-x\"}"}, CannedReply{},
       "dispatcher: PR-owner slot slot-b identity check failed: identity mismatch: expected "
       "\"slot-b\", got \"slot-x\""},
      {CannedReply{200, ""}, CannedReply{500, "nope"},
       "dispatcher: PR-owner slot slot-b unreachable: slot returned HTTP 500: nope"},
  };
  for (const Case& c : cases) {
    FakeSlot a("slot-a"), b("slot-b");
    std::string dir = tolva::testing::makeTempDir();
    Harness h({{"slot-a", a.url()}, {"slot-b", b.url()}}, kOverHttp, dir + "/state.json");
    h.call(&SlotFeedback::handleSlotOpenedPr, "POST", "{\"slot\":\"slot-b\",\"pr\":7}");
    // Removed after the setup, so that a file found at the end could come only from the dropped
    // request.
    std::filesystem::remove(dir + "/state.json");
    b.server.reply("/healthz", c.health);
    b.server.reply("/wakeup", c.wakeup);

    h.deliver(commentEvent(7, "/claude again"));

    EXPECT_EQ(h.log.lines().back(), c.logPrefix);
    EXPECT_TRUE(a.server.requests().empty());
    EXPECT_TRUE(h.commenter.comments().empty());
    EXPECT_TRUE(h.dispatcher->queueSnapshot().empty());
    // The link is kept when the request fails, so a later comment on the pull request will look
    // for the same slot again.
    EXPECT_EQ(h.slot("slot-b").openedPr, 7);
    EXPECT_EQ(h.slot("slot-b").status, "free");
    EXPECT_FALSE(std::filesystem::exists(dir + "/state.json"));
  }
}

TEST(DispatchIssue, NewAssignmentKeepsAnEarlierOpenedPullRequest) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  h.call(&SlotFeedback::handleSlotOpenedPr, "POST", "{\"slot\":\"slot-1\",\"pr\":57}");
  h.deliver(commentEvent(3, "/claude next"));
  EXPECT_EQ(h.slot("slot-1").assignedIssue, 3);
  // The link is cleared only when the pull request itself comes back. Issue 3 is other work, so 57
  // stays on record for its own follow-ups.
  EXPECT_EQ(h.slot("slot-1").openedPr, 57);
}

TEST(DispatchIssue, BusySlotsQueueRequestsOncePerIssue) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  h.deliver(commentEvent(1, "/claude first"));
  h.deliver(commentEvent(2, "/claude second"));
  h.deliver(commentEvent(3, "/claude third"));
  EXPECT_EQ(h.log.lines()[1], "dispatcher: queued issue=2 repo=owner/name (queue len=1)");
  EXPECT_EQ(h.log.lines()[2], "dispatcher: queued issue=3 repo=owner/name (queue len=2)");

  std::string update = commentEvent(2, "/claude second, but better");
  // The title is changed along with the comment to show that the queued event is replaced as a
  // whole and not just its intent. The 7 is the length of "Title 2".
  update.replace(update.find("Title 2"), 7, "Renamed");
  h.deliver(update);

  EXPECT_EQ(h.log.lines().back(), "dispatcher: updated queued intent for issue=2 repo=owner/name");
  EXPECT_EQ(h.commenter.comments(),
            (std::vector<PostedComment>{
                {"owner/name", 1, pickedUpAck("slot-1", "first")},
                {"owner/name", 2, kTaken},
                {"owner/name", 3, kTaken},
                {"owner/name", 2,
                 "Your request is already queued \u2014 updated the intent to: second, but better"}}));
  // Issue 2 has the new title and intent but keeps its place ahead of issue 3: an update does not
  // send a request to the back.
  EXPECT_EQ(queueReply(h.dispatcher->queueSnapshot()),
            "[{\"evt\":{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":2,\"title\":"
            "\"Renamed\",\"user\":\"alice\",\"comment\":\"/claude second, but better\"},\"intent\":"
            "\"second, but better\"},{\"evt\":{\"event\":\"issue_comment\",\"repo\":\"owner/name\","
            "\"issue\":3,\"title\":\"Title 3\",\"user\":\"alice\",\"comment\":\"/claude third\"},"
            "\"intent\":\"third\"}]");
  // The slot has heard only of issue 1; queued requests and updates do not reach a busy slot.
  EXPECT_EQ(h.slots.messagesTo("slot-1").size(), 1u);
}

// A queued issue that then gets a slot directly must not stay queued as well,
// or a later drain would give the same issue to a second slot.
TEST(DispatchIssue, DirectAssignmentReplacesTheIssuesQueuedRequest) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  // The slot is free but fails its check, so the request is queued although no slot is busy.
  h.slots.failIdentity("slot-1", "healthz returned 503");
  h.deliver(commentEvent(4, "/claude old"));
  ASSERT_EQ(h.dispatcher->queueSnapshot().size(), 1u);
  // Healing the slot starts no drain by itself, so the next comment finds the old entry still
  // queued.
  h.slots.heal("slot-1");
  h.deliver(commentEvent(4, "/claude new"));
  EXPECT_EQ(h.slot("slot-1").assignedIssue, 4);
  EXPECT_TRUE(h.dispatcher->queueSnapshot().empty());
  EXPECT_EQ(h.log.lines().back(), "dispatcher: assigned issue=4 repo=owner/name to slot=slot-1");
}

TEST(DispatchIssue, FailedAcknowledgementsAreLoggedPerOutcome) {
  Harness h({{"slot-1", fakeUrl("slot-1")}, {"slot-2", fakeUrl("slot-2")}});
  // Gives slot-2 a pull request, so that the steps below can reach the owner's path as well.
  h.call(&SlotFeedback::handleSlotOpenedPr, "POST", "{\"slot\":\"slot-2\",\"pr\":9}");
  h.commenter.failWith("Forgejo returned HTTP 401: bad token");
  const std::string cause = ": Forgejo returned HTTP 401: bad token";
  struct Step {
    std::string event;
    std::string line;
  };
  // The steps build on each other and cannot be reordered. Issue 1 takes slot-1, its second
  // comment is a follow-up, 9 goes to its owner slot-2, issue 2 is queued because both slots are
  // now busy, and its second comment updates that entry. Each path logs its own wording.
  const Step steps[] = {
      {commentEvent(1, "/claude a"), "dispatcher: post ack comment failed" + cause},
      {commentEvent(1, "/claude b"), "dispatcher: post follow-up ack comment failed" + cause},
      {commentEvent(9, "/claude c"), "dispatcher: post PR-owner ack comment failed" + cause},
      {commentEvent(2, "/claude d"), "dispatcher: post queued-ack comment failed" + cause},
      {commentEvent(2, "/claude e"), "dispatcher: post queue-update-ack comment failed" + cause},
  };
  for (const Step& s : steps) {
    h.deliver(s.event);
    EXPECT_EQ(h.log.lines().back(), s.line);
  }
  // The assignments and the queue entry stand.
  EXPECT_EQ(h.slot("slot-1").assignedIssue, 1);
  // Posting the acknowledgement comes after the work is placed, so a failed comment undoes
  // nothing.
  EXPECT_EQ(h.slot("slot-2").assignedIssue, 9);
  ASSERT_EQ(h.dispatcher->queueSnapshot().size(), 1u);
  // The intent of the last step shows that the update took hold even though its comment could not
  // be posted.
  EXPECT_EQ(h.dispatcher->queueSnapshot()[0].intent, "e");
}

}  // namespace
}  // namespace tolva::dispatcher::testing
