/*
 * Checks the choice of a slot for a request as plain functions over a prepared table, with no slot
 * contacted. A decision first names the route, the slots to try and what acceptance or refusal
 * would mean. The outcome then follows from that decision and from what the slots and the queue
 * did, and the outcome in turn selects the log line and comment to announce. The tests take these
 * three stages in that order, each with hand-built input, so a failure points at one stage.
 */
#include "dispatcher/dispatch_decision.h"

#include <gtest/gtest.h>

#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

using enum DispatchOutcome;

events::WakeupEvent on(const std::string& repo, int64_t issue) { return {.event = "issue_comment", .repo = repo, .issue = issue}; }

// The pr argument matters only for a slot that is busy on one issue while also having opened a
// pull request.
PersistedSlot busyOn(const std::string& repo, int64_t issue, int64_t pr = 0) {
  return {.status = kStatusBusy, .assignedIssue = issue, .assignedRepo = repo, .openedPr = pr};
}
// No repo is set, so the owner cases below match on the pull request number with no assigned repo
// recorded.
PersistedSlot freeWithPr(int64_t pr) { return {.status = kStatusFree, .openedPr = pr}; }

// From the table alone: the slots to try and what taking or refusing means.
TEST(DecideDispatch, FollowUpThenPrOwnerThenEveryAvailableSlot) {
  const std::vector<SlotConfig> slots = {{"a", fakeUrl("a")}, {"b", fakeUrl("b")}, {"c", fakeUrl("c")}};
  // A slot named in reserved is passed over even when its state says free. For example, with a and
  // b busy and c reserved the candidate list is empty, yet the route is still a free search and
  // the request is to be queued.
  struct Case {
    std::string name;
    std::map<std::string, PersistedSlot> state;
    std::set<std::string> reserved;
    events::WakeupEvent event;
    RouteKind route;
    std::vector<std::string> candidates;
    DispatchOutcome whenTaken;
    bool queueWhenRefused;
  } cases[] = {
      {"all free: every slot, in name order", {}, {}, on("o/n", 5), RouteKind::kFreeSearch, {"a", "b", "c"},
       kNewAssignment, true},
      {"busy on the issue: a follow-up to that slot alone", {{"b", busyOn("o/n", 5)}}, {}, on("o/n", 5),
       RouteKind::kSticky, {"b"}, kFollowUp, false},
      {"busy on the same number elsewhere: no follow-up", {{"b", busyOn("x/y", 5)}}, {}, on("o/n", 5),
       RouteKind::kFreeSearch, {"a", "c"}, kNewAssignment, true},
      {"a follow-up wins over the PR owner", {{"a", freeWithPr(5)}, {"c", busyOn("o/n", 5)}}, {}, on("o/n", 5),
       RouteKind::kSticky, {"c"}, kFollowUp, false},
      {"the free slot that opened the pull request", {{"c", freeWithPr(9)}}, {}, on("o/n", 9),
       RouteKind::kPrOwner, {"c"}, kPrOwnerPickup, false},
      {"a busy PR owner is no owner", {{"c", busyOn("o/n", 2, 9)}}, {}, on("o/n", 9), RouteKind::kFreeSearch,
       {"a", "b"}, kNewAssignment, true},
      {"a reserved PR owner is no owner", {{"c", freeWithPr(9)}}, {"c"}, on("o/n", 9), RouteKind::kFreeSearch,
       {"a", "b"}, kNewAssignment, true},
      {"nothing available: nothing to try, queued",
       {{"a", busyOn("o/n", 1)}, {"b", busyOn("o/n", 2)}}, {"c"}, on("o/n", 5), RouteKind::kFreeSearch, {},
       kNewAssignment, true},
  };
  for (const Case& c : cases) {
    // Slots that a case does not mention keep the table's initial state, which the first case
    // relies on to find all three available.
    SlotTable t = tableWith(slots, c.state);
    // Reservations are not part of the persisted state that tableWith copies, so they are set
    // separately, before the decision is made.
    t.reserved = c.reserved;
    const DispatchDecision d = decideDispatch(t, c.event);
    EXPECT_EQ(d.route, c.route) << c.name;
    EXPECT_EQ(d.candidates, c.candidates) << c.name;
    EXPECT_EQ(d.whenTaken, c.whenTaken) << c.name;
    EXPECT_EQ(d.queueWhenRefused, c.queueWhenRefused) << c.name;
  }
}

// A refused follow-up or pickup is dropped (no comment, no save); only a
// free search falls back to the queue.
TEST(OutcomeOf, FromTheDecisionAndWhatTheSlotsAndTheQueueDid) {
  const DispatchDecision followUp{.route = RouteKind::kSticky, .candidates = {"a"}, .whenTaken = kFollowUp,
                                  .queueWhenRefused = false};
  const DispatchDecision pickup{.route = RouteKind::kPrOwner, .candidates = {"a"}, .whenTaken = kPrOwnerPickup,
                                .queueWhenRefused = false};
  // The fields left out rely on their defaults: acceptance must mean a new assignment and refusal
  // must lead to the queue, as the search rows below expect.
  const DispatchDecision search{.route = RouteKind::kFreeSearch, .candidates = {"a", "b"}};
  struct Case {
    const DispatchDecision& decision;
    // queueUpdated separates the two results of a refused search: false gives kQueued for a new
    // entry, true gives kQueueUpdate for one already waiting.
    bool taken, queueUpdated;
    DispatchOutcome want;
  } cases[] = {
      {followUp, true, false, kFollowUp},      {followUp, false, false, kDropped},
      {pickup, true, false, kPrOwnerPickup},   {pickup, false, false, kDropped},
      {search, true, false, kNewAssignment},   {search, false, false, kQueued},
      {search, false, true, kQueueUpdate},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeOf(c.decision, c.taken, c.queueUpdated), c.want)
        << static_cast<int>(c.decision.route) << " taken=" << c.taken << " updated=" << c.queueUpdated;
  }
}

// Every outcome but a dropped request leaves a log line, a comment and a count.
TEST(EffectsOf, EveryOutcomeButDroppedIsAnnounced) {
  // The outcomes are listed by hand, so a new one is covered only once it is added here.
  for (DispatchOutcome o : {kFollowUp, kPrOwnerPickup, kNewAssignment, kQueued, kQueueUpdate}) {
    const OutcomeEffects* fx = effectsOf(o);
    // The pointer is dereferenced on the next line, so a null has to stop the test here.
    ASSERT_NE(fx, nullptr) << static_cast<int>(o);
    EXPECT_FALSE(fx->comment("slot-1", "fix it").empty());
  }
  // A null result means there is nothing to announce; code using effectsOf must test for it before
  // reading the effects.
  EXPECT_EQ(effectsOf(kDropped), nullptr);
  // The queue's length appears only where the line names it.
  EXPECT_EQ(outcomeLogLine(*effectsOf(kQueued), on("o/n", 4), "", 3),
            "dispatcher: queued issue=4 repo=o/n (queue len=3)");
  // The length 3 is passed but must not show in this line. The braces in the repo and slot names
  // must come out unchanged, so inserted values may not be taken for placeholders themselves.
  EXPECT_EQ(outcomeLogLine(*effectsOf(kNewAssignment), on("o/{n}", 4), "slot-{1}", 3),
            "dispatcher: assigned issue=4 repo=o/{n} to slot=slot-{1}");
}

}  // namespace
}  // namespace tolva::dispatcher::testing
