/*
 * Drives single queue drains and checks what they leave in the queue, the slot table, the log, the
 * forge and the state file. A drain takes the oldest request, checks a free slot's identity, sends
 * the message to its /wakeup, and only after acceptance records the assignment and posts an
 * acknowledgement. If a slot fails, the next free one is tried; if none accepts, the request keeps
 * its place. Some tests start from a state file and slots over HTTP, others from a table in memory
 * and a fake slot client. The concurrent ones use a slow /wakeup reply to hold a drain in the
 * middle of its hand-over while other events arrive.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "dispatcher/state_file.h"
#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

// The comment carries the "/claude " prefix and the intent does not. The title is derived from the
// issue, so 11 gives "T11", which ties a message seen at a slot to its request.
QueuedWork request(int64_t issue, const std::string& intent) {
  return QueuedWork{events::WakeupEvent{"issue_comment", "owner/name", issue, "T" + std::to_string(issue),
                                "bob", "/claude " + intent, "", ""},
                    intent};
}

// Keeps the queue's own order, oldest first, so comparisons check the order as well as the
// content.
std::vector<int64_t> queuedIssues(const Dispatcher& d) {
  std::vector<int64_t> out;
  for (const QueuedWork& q : d.queueSnapshot()) out.push_back(q.evt.issue);
  return out;
}

// A dispatcher whose state file holds `queue` (and slot-1 with opened_pr 57).
struct QueuedHarness {
  // The file has to exist before the harness is built on its path and loads it, which is why the
  // harness is a pointer filled in the body. `original` keeps the exact bytes, so a test can tell
  // whether the file was written again.
  QueuedHarness(std::vector<SlotConfig> slots, std::vector<QueuedWork> queue)
      : dir(tolva::testing::makeTempDir()), path(dir + "/state.json") {
    PersistedState st;
    // Only slot-1 has a saved entry; other configured slots start without one. The 57 lets a test
    // see whether an assignment keeps the fields it does not concern.
    st.slots = std::map<std::string, PersistedSlot>{{"slot-1", {"free", 0, "", {}, 57}}};
    st.queue = std::move(queue);
    original = encodedState(st);
    tolva::testing::writeFile(path, original);
    h = std::make_unique<Harness>(std::move(slots), kOverHttp, path);
    // Loading logs a line of its own, which is why it appears at the head of the expected log in
    // tests that compare the whole log.
    h->dispatcher->load();
  }
  std::string dir, path, original;
  std::unique_ptr<Harness> h;
};

// A drain has two reasons to do nothing: no request is waiting, or no slot is free. In both it
// must be silent and contact no slot, not even for a health check.
TEST(TryDrainQueue, DoesNothingWithoutRequestOrFreeSlot) {
  FakeSlot one("slot-1");
  Harness h({{"slot-1", one.url()}}, kOverHttp);
  h.dispatcher->queueDrain().tryDrainQueue();
  EXPECT_TRUE(h.log.lines().empty());
  EXPECT_TRUE(one.server.requests().empty());

  h.deliver(commentEvent(1, "/claude a"));
  h.deliver(commentEvent(2, "/claude b"));
  // Taken after the two deliveries, since these log and contact the slot themselves. The first
  // made the only slot busy and the second was queued.
  const size_t lines = h.log.lines().size(), requests = one.server.requests().size();
  h.dispatcher->queueDrain().tryDrainQueue();
  EXPECT_EQ(h.log.lines().size(), lines);
  EXPECT_EQ(one.server.requests().size(), requests);
  EXPECT_EQ(queuedIssues(*h.dispatcher), std::vector<int64_t>{2});
}

// There are two free slots for three requests, yet one drain performs a single hand-over and
// leaves slot-2 without so much as a health check.
TEST(TryDrainQueue, HandsOverOnlyTheOldestRequest) {
  FakeSlot one("slot-1"), two("slot-2");
  QueuedHarness q({{"slot-1", one.url()}, {"slot-2", two.url()}},
                  {request(11, "first"), request(12, "second"), request(13, "third")});
  Harness& h = *q.h;
  h.dispatcher->queueDrain().tryDrainQueue();

  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{
                               "dispatcher: load: restored 3 queued items",
                               "dispatcher: queue drain: assigned issue=11 repo=owner/name to slot=slot-1"}));
  EXPECT_EQ(h.commenter.comments(),
            (std::vector<PostedComment>{
                {"owner/name", 11, "Picked up by **slot-1** \u2014 I'll get started on: first"}}));
  EXPECT_EQ(one.wakeups(),
            (std::vector<std::string>{"{\"dispatcher_url\":\"http://127.0.0.1:18081\",\"event\":"
                                      "\"dispatch\",\"intent\":\"first\",\"issue\":11,\"repo\":"
                                      "\"owner/name\",\"title\":\"T11\",\"user\":\"bob\"}"}));
  EXPECT_TRUE(two.server.requests().empty());
  EXPECT_EQ(queuedIssues(*h.dispatcher), (std::vector<int64_t>{12, 13}));
  SlotState s = h.slot("slot-1");
  EXPECT_EQ(s.status, "busy");
  EXPECT_EQ(s.assignedIssue, 11);
  EXPECT_EQ(s.assignedRepo, "owner/name");
  EXPECT_TRUE(s.assignedAt.identical(fixedNow()));
  // The number loaded from the file survives the assignment: handing over work sets the status,
  // issue, repository and time, and leaves this field alone.
  EXPECT_EQ(s.openedPr, 57);
  // The saved file must show both halves of the change: the request gone from the queue and the
  // slot holding it. A file with only one of them would, after a reload, lose the request or hand
  // it out twice.
  auto saved = decodeState(tolva::testing::readFile(q.path));
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->queue);
  EXPECT_EQ(saved->queue->size(), 2u);
  EXPECT_EQ(saved->slots->at("slot-1").assignedIssue, 11);
}

// The rows fail at different stages: a wrong name in the health reply stops the drain before the
// message is sent, while the HTTP 500 comes from the delivery itself. The line break ending the
// slot's reply does not reach the log.
TEST(TryDrainQueue, FailedHandOverPutsTheRequestBack) {
  struct Case {
    CannedReply health, wakeup;
    std::string line;
  };
  const Case cases[] = {
      {CannedReply{200, "{\"slot\":\"other\"}"}, CannedReply{},
       "dispatcher: queue drain: slot slot-1 identity check failed: identity mismatch: expected "
       "\"slot-1\", got \"other\""},
      {CannedReply{200, "{\"slot\":\"slot-1\"}"}, CannedReply{500, "err\n"},
       "dispatcher: queue drain: slot slot-1 unreachable: slot returned HTTP 500: err"},
  };
  for (const Case& c : cases) {
    FakeSlot one("slot-1");
    one.server.reply("/healthz", c.health);
    one.server.reply("/wakeup", c.wakeup);
    QueuedHarness q({{"slot-1", one.url()}}, {request(11, "first"), request(12, "second")});
    Harness& h = *q.h;
    h.dispatcher->queueDrain().tryDrainQueue();
    EXPECT_EQ(h.log.lines().back(), c.line);
    // Issue 11 is back ahead of 12, so a failed attempt does not cost a request its place.
    EXPECT_EQ(queuedIssues(*h.dispatcher), (std::vector<int64_t>{11, 12}));
    EXPECT_EQ(h.slot("slot-1").status, "free");
    EXPECT_TRUE(h.commenter.comments().empty());
    // Comparing bytes shows more than comparing content would: even a rewrite of the same state in
    // another spelling would be noticed.
    EXPECT_EQ(tolva::testing::readFile(q.path), q.original);  // nothing saved
  }
}

// A free slot that is down must not hold up the queue: the drain moves on to
// the next free slot, and still hands over only one request.
TEST(TryDrainQueue, AFailingSlotPassesTheRequestToTheNextFreeSlot) {
  struct Case {
    const char* what;
    bool identityFails, deliveryFails;
    std::string line;
  };
  const Case cases[] = {
      {"down", true, false,
       "dispatcher: queue drain: slot a-first identity check failed: healthz unreachable: refused"},
      {"refuses the message", false, true,
       "dispatcher: queue drain: slot a-first unreachable: slot returned HTTP 500: err"},
  };
  for (const Case& c : cases) {
    // Declared before the harness, which gets a pointer to it, so that it is destroyed after the
    // harness.
    tolva::testing::FakeSlotClient slots;
    if (c.identityFails) slots.failIdentity("a-first", "healthz unreachable: refused");
    if (c.deliveryFails) slots.failDelivery("a-first", "slot returned HTTP 500: err");
    // The slot table and queue are given in memory with an empty state path. Nothing is loaded, so
    // the log holds just the drain's own lines.
    Harness h(tableWith({{"a-first", "http://a"}, {"b-second", "http://b"}, {"c-third", "http://c"}}, {},
                        {request(11, "first"), request(12, "second")}),
              "", &slots);
    h.dispatcher->queueDrain().tryDrainQueue();
    EXPECT_EQ(h.log.lines(),
              (std::vector<std::string>{
                  c.line, "dispatcher: queue drain: assigned issue=11 repo=owner/name to slot=b-second"}))
        << c.what;
    EXPECT_EQ(h.slot("a-first").status, "free") << c.what;
    EXPECT_EQ(h.slot("b-second").assignedIssue, 11) << c.what;
    // The third slot is free and healthy, and issue 12 is waiting, but the drain ends with its
    // first success.
    EXPECT_EQ(h.slot("c-third").status, "free") << c.what << ": one request per drain";
    EXPECT_EQ(queuedIssues(*h.dispatcher), std::vector<int64_t>{12}) << c.what;
    EXPECT_EQ(h.commenter.comments(),
              (std::vector<PostedComment>{
                  {"owner/name", 11, "Picked up by **b-second** \u2014 I'll get started on: first"}}))
        << c.what;
  }
}

// One drain tries each free slot once, here failing at a different stage on each, and then gives
// up instead of starting over.
TEST(TryDrainQueue, EveryFreeSlotFailingPutsTheRequestBack) {
  tolva::testing::FakeSlotClient slots;
  slots.failIdentity("a", "healthz returned 503");
  slots.failDelivery("b", "slot returned HTTP 500: err");
  Harness h(tableWith({{"a", "http://a"}, {"b", "http://b"}}, {}, {request(11, "first")}), "", &slots);
  h.dispatcher->queueDrain().tryDrainQueue();
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{
                               "dispatcher: queue drain: slot a identity check failed: healthz returned 503",
                               "dispatcher: queue drain: slot b unreachable: slot returned HTTP 500: err"}));
  EXPECT_EQ(queuedIssues(*h.dispatcher), std::vector<int64_t>{11});
  EXPECT_EQ(h.slot("a").status, "free");
  EXPECT_EQ(h.slot("b").status, "free");
  EXPECT_TRUE(h.commenter.comments().empty());
  // The slots are not reserved any more: the next drain tries them again.
  slots.heal("a");
  h.dispatcher->queueDrain().tryDrainQueue();
  EXPECT_EQ(h.slot("a").assignedIssue, 11);
}

// The comment is posted after the slot has accepted the message. By then the work has been given
// out, so a failed comment is only logged; putting the request back would have it done twice.
TEST(TryDrainQueue, FailedCommentLeavesTheAssignment) {
  FakeSlot one("slot-1");
  QueuedHarness q({{"slot-1", one.url()}}, {request(11, "first")});
  q.h->commenter.failWith("boom");
  q.h->dispatcher->queueDrain().tryDrainQueue();
  EXPECT_EQ(q.h->log.lines().back(), "dispatcher: post queue-drain ack failed: boom");
  EXPECT_EQ(q.h->slot("slot-1").assignedIssue, 11);
  EXPECT_TRUE(q.h->dispatcher->queueSnapshot().empty());
}

// While a drain hands a request to a slot (its /wakeup answers slowly), the
// chosen slot is taken for everyone else, the request stays listed, and a
// further request for the same issue waits and then becomes a follow-up.
TEST(TryDrainQueue, HandOverInProgressIsNeitherDuplicatedNorLost) {
  FakeSlot one("slot-1");
  // The 800 ms delay is the window in which the rest of the test acts. If it were too short, the
  // hand-over could end before the other requests arrive.
  one.server.reply("/wakeup", CannedReply{200, "", {}, 800ms});
  QueuedHarness q({{"slot-1", one.url()}}, {request(5, "queued work")});
  Harness& h = *q.h;

  auto drain = std::async(std::launch::async, [&] { h.dispatcher->queueDrain().tryDrainQueue(); });
  // Once the message has arrived at the slot, the drain has chosen its slot and is waiting for the
  // answer.
  ASSERT_TRUE(one.server.waitFor("/wakeup", 1));
  // Mid-hand-over: still listed, slot still free but reserved.
  EXPECT_EQ(queuedIssues(*h.dispatcher), std::vector<int64_t>{5});
  // Changed only after the first message has arrived, so that the follow-up gets the default
  // reply.
  one.server.reply("/wakeup", CannedReply{});
  // Delivered from another thread because it blocks until the hand-over for issue 5 is finished;
  // on this thread it would hold up the steps below.
  auto followUp = std::async(std::launch::async, [&] { h.deliver(commentEvent(5, "/claude and more")); });
  // A request for another issue passes the reserved slot over and is queued
  // behind the request being handed over.
  h.deliver(commentEvent(6, "/claude other"));
  // The length of 2 counts issue 5, which stays listed until the slot has accepted it, and issue 6
  // behind it.
  EXPECT_TRUE(h.log.contains("dispatcher: queued issue=6 repo=owner/name (queue len=2)"));
  EXPECT_EQ(queuedIssues(*h.dispatcher), (std::vector<int64_t>{5, 6}));
  // The follow-up for the issue being handed over waits for the hand-over.
  if (drain.wait_for(0ms) == std::future_status::timeout) {
    // Checked only if the drain is still running: on a slow machine the hand-over may be over
    // already, and the follow-up may then rightly have finished too.
    EXPECT_EQ(followUp.wait_for(100ms), std::future_status::timeout);
  }
  drain.get();
  followUp.get();

  EXPECT_EQ(h.slot("slot-1").status, "busy");
  EXPECT_EQ(h.slot("slot-1").assignedIssue, 5);
  EXPECT_EQ(queuedIssues(*h.dispatcher), std::vector<int64_t>{6});
  auto wakeups = one.wakeups();
  // Exactly two messages, the queued work before the follow-up. A follow-up overtaking it would
  // reach a slot that does not yet have the issue.
  ASSERT_EQ(wakeups.size(), 2u);
  EXPECT_NE(wakeups[0].find("\"intent\":\"queued work\""), std::string::npos);
  EXPECT_NE(wakeups[1].find("\"intent\":\"and more\""), std::string::npos);
  EXPECT_TRUE(h.log.contains(
      "dispatcher: routed follow-up for issue=5 repo=owner/name to existing slot=slot-1"));
}

// The stop arrives while the request is still listed but already on its way to the slot. Removing
// it from the queue alone would leave the slot working, so the slot has to receive a stop message
// after the dispatch.
TEST(TryDrainQueue, StopDuringHandOverReachesTheSlot) {
  FakeSlot one("slot-1");
  one.server.reply("/wakeup", CannedReply{200, "", {}, 500ms});
  QueuedHarness q({{"slot-1", one.url()}}, {request(5, "queued work")});
  Harness& h = *q.h;
  auto drain = std::async(std::launch::async, [&] { h.dispatcher->queueDrain().tryDrainQueue(); });
  ASSERT_TRUE(one.server.waitFor("/wakeup", 1));
  one.server.reply("/wakeup", CannedReply{});
  h.deliver(commentEvent(5, "/claude stop"));
  drain.get();
  auto wakeups = one.wakeups();
  ASSERT_EQ(wakeups.size(), 2u);
  EXPECT_EQ(wakeups[1], "{\"event\":\"stop\",\"issue\":5,\"repo\":\"owner/name\"}");
  EXPECT_EQ(h.slot("slot-1").status, "free");
  EXPECT_TRUE(h.log.contains("dispatcher: slot slot-1 marked free after stop"));
}

// Two drains that fail in the opposite order to the one in which they took
// their requests leave the queue in its original order.
TEST(TryDrainQueue, ConcurrentFailuresKeepTheQueueOrder) {
  FakeSlot one("slot-1"), two("slot-2");
  one.server.reply("/wakeup", CannedReply{503, "", {}, 100ms});
  // The delays make request 1 come back after about 100 ms and request 2 after about 600 ms. If
  // each were simply put at the front, the queue would end as 2, 1, 3.
  two.server.reply("/wakeup", CannedReply{503, "", {}, 600ms});
  QueuedHarness q({{"slot-1", one.url()}, {"slot-2", two.url()}},
                  {request(1, "a"), request(2, "b"), request(3, "c")});
  Harness& h = *q.h;
  auto first = std::async(std::launch::async, [&] { h.dispatcher->queueDrain().tryDrainQueue(); });
  ASSERT_TRUE(one.server.waitFor("/wakeup", 1));
  // Started while the first drain still holds request 1 and slot-1, so this one has to take
  // request 2 and slot-2.
  auto second = std::async(std::launch::async, [&] { h.dispatcher->queueDrain().tryDrainQueue(); });
  ASSERT_TRUE(two.server.waitFor("/wakeup", 1));
  first.get();
  second.get();
  // Only the first message at each slot is compared, because a drain whose slot has failed may go
  // on to another one that is free by then.
  EXPECT_NE(one.wakeups()[0].find("\"issue\":1"), std::string::npos);
  EXPECT_NE(two.wakeups()[0].find("\"issue\":2"), std::string::npos);
  EXPECT_EQ(queuedIssues(*h.dispatcher), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(h.slot("slot-1").status, "free");
  EXPECT_EQ(h.slot("slot-2").status, "free");
}

}  // namespace
}  // namespace tolva::dispatcher::testing
