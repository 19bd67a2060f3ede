#include "dispatcher/assignment.h"

#include <fmt/format.h>

#include <set>

#include "dispatcher/messages.h"
#include "dispatcher/state_file.h"
#include "metrics/dispatcher_metrics.h"

namespace tolva::dispatcher {

Assigner::Assigner(SharedTable& shared, SlotHandOver& handOver, SlotClient& slotClient, QueueDrain& drain,
                   StateKeeper& state, ForgejoCommenter& commenter, Logger& logger,
                   std::function<TimePoint()> now, const std::string& selfUrl)
    : shared_(shared),
      handOver_(handOver),
      slotClient_(slotClient),
      drain_(drain),
      state_(state),
      commenter_(commenter),
      logger_(logger),
      now_(std::move(now)),
      selfUrl_(selfUrl) {}

void Assigner::dispatchIssue(const events::WakeupEvent& e, const std::string& intent) {
  const metrics::Stopwatch intake;
  const std::string message = dispatchMessage(e, intent, selfUrl_);
  DispatchDecision decision;
  SlotConfig target;  // a follow-up's or a pickup's one slot
  uint64_t arrival = 0;
  {
    std::unique_lock lock(shared_.mu);
    // A request or a hand-over for this very issue may be on its way to a
    // slot right now (without the lock). Wait for it to end, so that this
    // request then finds the issue either assigned (and goes to that slot as
    // a follow-up) or back in the queue (and updates it): never both, never
    // neither.
    shared_.handOverEnded.wait(lock, [&] { return !handOverInProgress(shared_.table, e.repo, e.issue); });
    if (shared_.droppedForStop(logger_, e.repo, e.issue)) return;
    decision = decideDispatch(shared_.table, e);
    if (decision.route != RouteKind::kFreeSearch) target = shared_.table.slots.at(decision.candidates.front()).config;
    // The PR owner is available (the decision chose it so): held for this
    // request while it is tried.
    if (decision.route == RouteKind::kPrOwner) reserveSlot(shared_.table, decision.candidates.front());
    arrival = beginDispatch(shared_.table, e.repo, e.issue);
  }
  const Delivery done = deliver(decision, target, e, intent, message, arrival);
  const DispatchOutcome outcome = outcomeOf(decision, done.taken, done.queueUpdated);
  if (done.drainAfter) drain_.start();
  if (outcome == DispatchOutcome::kDropped) {
    // Nothing changed but the record that the comment was acted on.
    if (e.commentId != 0) state_.save();
    return;
  }
  if (done.taken) metrics::observeDispatchSeconds(intake.seconds());
  state_.save();
  announce(outcome, e, done, intent);
}

Assigner::Delivery Assigner::deliver(const DispatchDecision& d, const SlotConfig& target, const events::WakeupEvent& e,
                                     const std::string& intent, const std::string& message, uint64_t arrival) {
  // The slot requests run without the lock: a slot that stalls holds up this
  // request alone, not the other requests, the slot reports or the
  // operator's views. Meanwhile this issue is marked: other requests and
  // stops for it wait, drains pass its queued request over.
  struct EndDispatch {
    SharedTable& shared;
    const events::WakeupEvent& e;
    ~EndDispatch() {
      std::lock_guard lock(shared.mu);
      endDispatch(shared.table, e.repo, e.issue);
      shared.handOverEnded.notify_all();
    }
  } end{shared_, e};

  Delivery done;
  if (d.route == RouteKind::kSticky) {
    const std::string& name = d.candidates.front();
    if (Status st = slotClient_.postToSlot(target, message); st) {
      done = {.taken = true, .slot = name};
    } else {
      logger_.print("dispatcher: sticky slot {} unreachable: {}", name, st.error().message());
    }
    std::lock_guard lock(shared_.mu);
    shared_.recordHandled(e.commentId);
  } else if (d.route == RouteKind::kPrOwner) {
    const std::string& name = d.candidates.front();
    const bool taken = handOver_.trySlot(target, message, "PR-owner slot");
    std::lock_guard lock(shared_.mu);
    if (taken) {
      assignSlot(shared_.table, name, e, now_(), /*clearOpenedPR=*/true);
      done = {.taken = true, .slot = name};
    }
    shared_.recordHandled(e.commentId);
    releaseSlot(shared_.table, name);
  } else {
    std::set<std::string> tried;
    done.slot = handOver_.handToFirstSlot(
        d.candidates, message, "slot",
        [&](const std::string& name) {
          assignSlot(shared_.table, name, e, now_(), /*clearOpenedPR=*/false);
          shared_.recordHandled(e.commentId);
        },
        &tried);
    done.taken = !done.slot.empty();
    if (!done.taken && !d.queueWhenRefused) {
      std::lock_guard lock(shared_.mu);
      shared_.recordHandled(e.commentId);
    }
    if (!done.taken && d.queueWhenRefused) {
      QueuedWork work{e, intent};
      auto fragment = encodeQueuedFragment(work);
      std::lock_guard lock(shared_.mu);
      Enqueued q = enqueueRequest(shared_.table, std::move(work), std::move(fragment), arrival);
      shared_.recordHandled(e.commentId);
      done.queueLength = q.length;
      done.queueUpdated = q.updated;
      // A slot that became free while these were tried found nothing queued
      // for it: the drain it missed runs once this request is in. (The slots
      // that just failed are not tried again at once.)
      for (const auto& [name, slot] : shared_.table.slots) {
        done.drainAfter = done.drainAfter || (slotAvailable(shared_.table, name) && !tried.contains(name));
      }
    }
  }
  return done;
}

void Assigner::announce(DispatchOutcome outcome, const events::WakeupEvent& e, const Delivery& done,
                        const std::string& intent) {
  const OutcomeEffects* fx = effectsOf(outcome);
  if (!fx) return;
  logger_.print(outcomeLogLine(*fx, e, done.slot, done.queueLength));
  metrics::countClaude(fx->counted);
  if (Status st = commenter_.postComment(e.repo, e.issue, fx->comment(done.slot, intent)); !st) {
    logger_.print(fmt::format(fmt::runtime(fx->failLine), st.error().message()));
  }
}

}  // namespace tolva::dispatcher
