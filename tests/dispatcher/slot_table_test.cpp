// The routing decisions over the slot table, without locks, HTTP or files.
#include "dispatcher/slot_table.h"

#include <gtest/gtest.h>

#include <optional>

namespace tolva::dispatcher {
namespace {

// Two distinct times show where an assignment time came from: makeTable gives kThen to busy slots,
// and the tests pass kNow to the call they check.
const TimePoint kThen(1740000000, 0, 0);
const TimePoint kNow(1740820502, 123456000, 3600);

// The defaults describe a free, unreserved slot without an assignment, so a test names only what
// differs.
struct SlotSpec {
  std::string name;
  std::string status = kStatusFree;
  int64_t issue = 0;
  std::string repo;
  int64_t openedPr = 0;
  bool reserved = false;
};

// Writes the slot fields directly instead of calling reserveSlot or assignSlot, so a case can
// start from any combination of status, assignment and reservation. Queued numbers become requests
// of repository o/n in the given order; 4 gets the intent "do 4".
SlotTable makeTable(const std::vector<SlotSpec>& specs, const std::vector<int64_t>& queued = {}) {
  std::vector<SlotConfig> configs;
  for (const SlotSpec& s : specs) configs.push_back({s.name, "http://" + s.name});
  SlotTable t(configs);
  for (const SlotSpec& s : specs) {
    SlotState& st = t.slots.at(s.name);
    st.status = s.status;
    st.assignedIssue = s.issue;
    st.assignedRepo = s.repo;
    st.openedPr = s.openedPr;
    // Free slots keep the zero time that a new table gives them.
    if (s.status == kStatusBusy) st.assignedAt = kThen;
    if (s.reserved) t.reserved.insert(s.name);
  }
  for (int64_t issue : queued) {
    appendQueued(t, QueuedWork{events::WakeupEvent{"issue_comment", "o/n", issue}, "do " + std::to_string(issue)},
                 nullptr);
  }
  return t;
}

// Lists the issues from front to back, so one comparison checks both the content and the order of
// the queue. The repository is not shown: issue 5 of o/n and issue 5 of x/y look alike here.
std::vector<int64_t> queuedIssues(const SlotTable& t) {
  std::vector<int64_t> out;
  for (const QueueEntry& q : t.queue) out.push_back(q.work.evt.issue);
  return out;
}

// This builder and the two below fill SlotSpec by position, so they depend on the order of its
// fields.
SlotSpec busy(std::string name, int64_t issue, std::string repo = "o/n", int64_t pr = 0) {
  return {std::move(name), kStatusBusy, issue, std::move(repo), pr};
}
SlotSpec freeSlot(std::string name, int64_t pr = 0) { return {std::move(name), kStatusFree, 0, "", pr}; }
// A reservation is not a status: the slot is still kStatusFree, and only its name in the table's
// reserved set keeps it from being chosen.
SlotSpec reservedSlot(std::string name, int64_t pr = 0) {
  return {std::move(name), kStatusFree, 0, "", pr, true};
}

TEST(SlotTable, LaterConfigurationOfTheSameNameWins) {
  SlotTable t({{"a", "http://1"}, {"b", "http://2"}, {"a", "http://3"}});
  ASSERT_EQ(t.slots.size(), 2u);
  EXPECT_EQ(t.slots.at("a").config.url, "http://3");
  EXPECT_EQ(t.slots.at("a").status, kStatusFree);
  EXPECT_TRUE(t.slots.at("a").assignedAt.isZero());
}

// The rows fix the order of the rules: first a busy slot already on this repository and issue,
// then an available slot whose openedPr equals the issue number, then a search over the free
// slots. The first two name one slot and leave the candidates empty; the search leaves the slot
// empty and lists candidates, possibly none.
TEST(RouteRequest, PrecedenceTable) {
  struct Case {
    const char* what;
    std::vector<SlotSpec> slots;
    std::string repo;
    int64_t issue;
    RouteKind kind;
    std::string slot;
    std::vector<std::string> candidates;
  };
  // In the first row all three rules could apply to issue 7: a opened pull request 7, b is busy
  // with issue 7 and c is free. The answer must be b alone.
  const Case cases[] = {
      {"sticky wins over a PR owner and free slots",
       {freeSlot("a", 7), busy("b", 7), freeSlot("c")}, "o/n", 7, RouteKind::kSticky, "b", {}},
      {"sticky needs the same repository",
       {busy("a", 7, "x/y"), freeSlot("b")}, "o/n", 7, RouteKind::kFreeSearch, "", {"b"}},
      {"sticky compares the repository byte for byte",
       {busy("a", 7, "O/N")}, "o/n", 7, RouteKind::kFreeSearch, "", {}},
      {"a free PR owner of any repository", {freeSlot("a"), freeSlot("b", 7)}, "x/y", 7,
       RouteKind::kPrOwner, "b", {}},
      {"a busy PR owner is no owner", {busy("a", 3, "o/n", 7), freeSlot("b")}, "o/n", 7,
       RouteKind::kFreeSearch, "", {"b"}},
      {"a reserved PR owner is no owner", {reservedSlot("a", 7), freeSlot("b")}, "o/n", 7,
       RouteKind::kFreeSearch, "", {"b"}},
      {"free slots in name order, busy and reserved ones passed over",
       {freeSlot("c"), busy("b", 1), reservedSlot("d"), freeSlot("a")}, "o/n", 9,
       RouteKind::kFreeSearch, "", {"a", "c"}},
      {"nothing free", {busy("a", 1), busy("b", 2)}, "o/n", 9, RouteKind::kFreeSearch, "", {}},
  };
  for (const Case& c : cases) {
    AssignmentRoute r = routeRequest(makeTable(c.slots), c.repo, c.issue);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.slot, c.slot) << c.what;
    EXPECT_EQ(r.candidates, c.candidates) << c.what;
  }
}

// Assigning issue 5 turns the queue 4, 5, 6 into 4, 6. If the queued request stayed, a later drain
// would hand the same work out a second time.
TEST(AssignSlot, SetsTheAssignmentAndSupersedesTheQueuedRequest) {
  struct Case {
    const char* what;
    bool clearOpenedPr;
    int64_t wantOpenedPr;
  };
  // Both rounds start with openedPr 57, so only the last argument of assignSlot decides between 57
  // and 0.
  for (const Case& c : {Case{"new assignment keeps openedPR", false, 57},
                        Case{"PR-owner pickup clears it", true, 0}}) {
    SlotTable t = makeTable({freeSlot("a", 57)}, {4, 5, 6});
    assignSlot(t, "a", events::WakeupEvent{"issue_comment", "o/n", 5}, kNow, c.clearOpenedPr);
    const SlotState& s = t.slots.at("a");
    EXPECT_EQ(s.status, kStatusBusy) << c.what;
    EXPECT_EQ(s.assignedIssue, 5) << c.what;
    EXPECT_EQ(s.assignedRepo, "o/n") << c.what;
    EXPECT_EQ(s.assignedAt, kNow) << c.what;
    EXPECT_EQ(s.openedPr, c.wantOpenedPr) << c.what;
    EXPECT_EQ(queuedIssues(t), (std::vector<int64_t>{4, 6})) << c.what;
  }
}

// A queued request is identified by repository and issue together. Issue 6 is new and makes the
// length 3; issue 4 is already first in line, so its event and intent are replaced and the order
// stays 4, 5, 6.
TEST(EnqueueRequest, AppendsOrRewritesInPlace) {
  SlotTable t = makeTable({busy("a", 1)}, {4, 5});
  Enqueued q = enqueueRequest(t, QueuedWork{events::WakeupEvent{"issue_comment", "o/n", 6}, "six"}, nullptr);
  EXPECT_FALSE(q.updated);
  EXPECT_EQ(q.length, 3u);
  q = enqueueRequest(t, QueuedWork{events::WakeupEvent{"issue_comment", "o/n", 4, "new title"}, "again"}, nullptr);
  EXPECT_TRUE(q.updated);
  EXPECT_EQ(queuedIssues(t), (std::vector<int64_t>{4, 5, 6}));
  EXPECT_EQ(t.queue.front().work.intent, "again");
  EXPECT_EQ(t.queue.front().work.evt.title, "new title");
  // Another repository with the same number is another request.
  q = enqueueRequest(t, QueuedWork{events::WakeupEvent{"issue_comment", "x/y", 4}, "other"}, nullptr);
  EXPECT_FALSE(q.updated);
  EXPECT_EQ(q.length, 4u);
}

// planDrain picks and marks but removes nothing. It returns the work with the free slots in name
// order and sets handingOver on the entry, which stays in the queue until the hand-over is
// completed or abandoned.
TEST(PlanDrain, TakesTheOldestRequestNotBeingHandedOver) {
  struct Case {
    const char* what;
    std::vector<SlotSpec> slots;
    std::vector<int64_t> queued;
    int handingOver;  // how many of the oldest are already being handed over
    std::optional<int64_t> wantIssue;
    std::vector<std::string> wantCandidates;
  };
  const Case cases[] = {
      {"empty queue", {freeSlot("a")}, {}, 0, std::nullopt, {}},
      {"no free slot", {busy("a", 1), reservedSlot("b")}, {4}, 0, std::nullopt, {}},
      {"every request taken", {freeSlot("a")}, {4}, 1, std::nullopt, {}},
      {"the oldest", {freeSlot("b"), busy("c", 1), freeSlot("a")}, {4, 5}, 0, 4, {"a", "b"}},
      {"the next one while the oldest is handed over", {freeSlot("a")}, {4, 5}, 1, 5, {"a"}},
  };
  for (const Case& c : cases) {
    SlotTable t = makeTable(c.slots, c.queued);
    // Marked by hand to stand for earlier plans still in progress. With one marked, the expected
    // pick is the entry at index 1, which is why handingOver also serves as an index below.
    for (int i = 0; i < c.handingOver; ++i) t.queue[i].handingOver = true;
    std::optional<DrainPlan> plan = planDrain(t);
    ASSERT_EQ(plan.has_value(), c.wantIssue.has_value()) << c.what;
    if (!plan) {
      // Without a plan nothing more may be marked, or later drains would pass over a request that
      // nobody is handing over.
      for (size_t i = c.handingOver; i < t.queue.size(); ++i) EXPECT_FALSE(t.queue[i].handingOver) << c.what;
      continue;
    }
    EXPECT_EQ(plan->work.evt.issue, *c.wantIssue) << c.what;
    EXPECT_EQ(plan->candidates, c.wantCandidates) << c.what;
    EXPECT_EQ(queuedIssues(t), c.queued) << c.what << ": the request keeps its place";
    EXPECT_TRUE(t.queue[c.handingOver].handingOver) << c.what;
  }
}

// A new request on its way to a slot: its issue counts as being handed over,
// drains pass its queued request over, and if it ends up queued it goes
// before the requests queued after it arrived.
TEST(Dispatching, MarksTheIssueAndKeepsTheOrderOfArrival) {
  // Issue 4 is both queued and on its way as a new request. The drain must take 5, since taking 4
  // as well would send the same issue out twice.
  SlotTable t = makeTable({freeSlot("a")}, {4, 5});
  beginDispatch(t, "o/n", 4);
  EXPECT_TRUE(handOverInProgress(t, "o/n", 4));
  EXPECT_FALSE(handOverInProgress(t, "o/n", 5));
  EXPECT_FALSE(handOverInProgress(t, "x/y", 4));
  std::optional<DrainPlan> plan = planDrain(t);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->work.evt.issue, 5) << "the drain took the issue on its way";
  // The plan names its entry by id and not by position, because positions shift when other
  // requests leave the queue.
  abandonHandOver(t, plan->entryId);

  // Requests for other issues are queued meanwhile; this one comes back
  // queued (issue 9, arrived before 7 and 8).
  SlotTable u = makeTable({busy("a", 1)}, {3});
  // The returned number marks the moment of arrival. Given to enqueueRequest below, it puts 9
  // behind 3, which was queued earlier, and before 7 and 8, which came later: 3, 9, 7, 8.
  const uint64_t nine = beginDispatch(u, "o/n", 9);
  enqueueRequest(u, QueuedWork{events::WakeupEvent{"issue_comment", "o/n", 7}, "seven"}, nullptr);
  enqueueRequest(u, QueuedWork{events::WakeupEvent{"issue_comment", "o/n", 8}, "eight"}, nullptr);
  Enqueued q = enqueueRequest(u, QueuedWork{events::WakeupEvent{"issue_comment", "o/n", 9}, "nine"}, nullptr, nine);
  EXPECT_EQ(q.length, 4u);
  EXPECT_EQ(queuedIssues(u), (std::vector<int64_t>{3, 9, 7, 8}));
  // Must name the same repository and issue as beginDispatch. Afterwards 9 is an ordinary queued
  // request that drains may take.
  endDispatch(u, "o/n", 9);
  EXPECT_FALSE(handOverInProgress(u, "o/n", 9));

  endDispatch(t, "o/n", 4);
  EXPECT_FALSE(handOverInProgress(t, "o/n", 4));
}

// The order of calls is planDrain, reserveSlot, and then either releaseSlot with abandonHandOver
// or completeHandOver alone. Both endings run on one table, so the second half also shows that the
// failed attempt left nothing behind.
TEST(HandOver, SuccessAssignsAndFailureKeepsThePlace) {
  SlotTable t = makeTable({freeSlot("a", 57), freeSlot("b")}, {4, 5});
  std::optional<DrainPlan> plan = planDrain(t);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(reserveSlot(t, "a"));
  EXPECT_FALSE(reserveSlot(t, "a")) << "one hand-over per slot";
  EXPECT_FALSE(slotAvailable(t, "a"));
  EXPECT_TRUE(handOverInProgress(t, "o/n", 4));
  EXPECT_EQ(removeQueuedRequests(t, "o/n", 4), 0u) << "a request being handed over stays";

  // Failure: the slot is free again, the request back in line at its place.
  releaseSlot(t, "a");
  // A failure takes two calls: releaseSlot gives back the slot, and this one clears the mark on
  // the queued request.
  abandonHandOver(t, plan->entryId);
  EXPECT_TRUE(slotAvailable(t, "a"));
  EXPECT_FALSE(handOverInProgress(t, "o/n", 4));
  EXPECT_EQ(queuedIssues(t), (std::vector<int64_t>{4, 5}));

  // Success.
  plan = planDrain(t);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(reserveSlot(t, "a"));
  // On success one call removes the entry, lifts the reservation and records the assignment. The
  // slot's openedPr of 57 is left alone.
  completeHandOver(t, plan->entryId, "a", plan->work.evt, kNow);
  EXPECT_EQ(queuedIssues(t), (std::vector<int64_t>{5}));
  EXPECT_TRUE(t.reserved.empty());
  const SlotState& s = t.slots.at("a");
  EXPECT_EQ(s.status, kStatusBusy);
  EXPECT_EQ(s.assignedIssue, 4);
  EXPECT_EQ(s.assignedAt, kNow);
  EXPECT_EQ(s.openedPr, 57);
}

TEST(StopAndReports, ChangeExactlyTheirFields) {
  // The field changes of a stop, a slot-free report and an opened-PR report.
  SlotTable t = makeTable({busy("a", 42, "o/n", 57), busy("b", 42, "o/n"), busy("c", 9)});
  // Slots a and b are both busy with issue 42. One call names one slot, and b is found only after
  // markStopped has cleared a, so stopping them all takes repeated calls.
  ASSERT_EQ(findStopTarget(t, "o/n", 42), std::optional<std::string>("a")) << "the first met";
  EXPECT_EQ(findStopTarget(t, "O/N", 42), std::nullopt);
  EXPECT_EQ(findStopTarget(t, "o/n", 43), std::nullopt);
  markStopped(t, "a");
  const SlotState& a = t.slots.at("a");
  EXPECT_EQ(a.status, kStatusFree);
  EXPECT_EQ(a.assignedIssue, 0);
  EXPECT_EQ(a.assignedRepo, "");
  EXPECT_EQ(a.assignedAt, kThen) << "a stop keeps the assignment time";
  EXPECT_EQ(a.openedPr, 0);
  EXPECT_EQ(findStopTarget(t, "o/n", 42), std::optional<std::string>("b"));

  // A stop keeps assignedAt and clears openedPr; a slot-free report does the reverse. Recording
  // pull request 11 first gives the report something to keep.
  ASSERT_TRUE(recordOpenedPr(t, "c", 11));
  ASSERT_TRUE(markSlotFree(t, "c"));
  const SlotState& c = t.slots.at("c");
  EXPECT_EQ(c.status, kStatusFree);
  EXPECT_EQ(c.assignedIssue, 0);
  EXPECT_TRUE(c.assignedAt.isZero()) << "a slot-free report resets the time";
  EXPECT_EQ(c.openedPr, 11) << "and keeps the opened pull request";
  EXPECT_FALSE(markSlotFree(t, "zz"));
  EXPECT_FALSE(recordOpenedPr(t, "zz", 1));
}

TEST(RemoveQueuedRequests, MatchesRepositoryAndIssueExactly) {
  SlotTable t = makeTable({busy("a", 1)}, {4, 5, 6});
  // Issue 5 is now queued for o/n and for x/y. Removing it for o/n takes one entry, so the 5 left
  // at the end of the list belongs to x/y.
  enqueueRequest(t, QueuedWork{events::WakeupEvent{"issue_comment", "x/y", 5}, "other repo"}, nullptr);
  EXPECT_EQ(removeQueuedRequests(t, "o/n", 5), 1u);
  EXPECT_EQ(removeQueuedRequests(t, "o/n", 7), 0u);
  EXPECT_EQ(queuedIssues(t), (std::vector<int64_t>{4, 6, 5}));
}

}  // namespace
}  // namespace tolva::dispatcher
