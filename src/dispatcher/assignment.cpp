// Slot assignment, follow-up routing and queueing of one /claude work request.
#include <fmt/format.h>

#include "dispatcher/dispatcher.h"
#include "dispatcher/messages.h"
#include "dispatcher/state_file.h"
#include "metrics/dispatcher_metrics.h"

namespace tolva::dispatcher {

bool Dispatcher::trySlot(const SlotConfig& slot, const std::string& message, std::string_view label) {
  if (Status st = slotClient_.verifySlotIdentity(slot); !st) {
    logger_.print("dispatcher: {} {} identity check failed: {}", label, slot.name, st.error().message());
    return false;
  }
  if (Status st = slotClient_.postToSlot(slot, message); !st) {
    logger_.print("dispatcher: {} {} unreachable: {}", label, slot.name, st.error().message());
    return false;
  }
  return true;
}

void Dispatcher::dispatchIssue(const WakeupEvent& e, const std::string& intent) {
  enum class Outcome { kFollowUp, kPrOwnerPickup, kNewAssignment, kQueued, kQueueUpdate, kDropped };
  const metrics::Stopwatch intake;
  const std::string message = dispatchMessage(e, intent, config_.selfUrl);
  QueuedWork work{e, intent};
  auto fragment = encodeQueuedFragment(work);
  Outcome outcome = Outcome::kDropped;
  std::string slotName;
  size_t queueLength = 0;
  {
    std::unique_lock lock(mu_);
    // A drain may be handing a queued request for this very issue to a slot
    // right now (without mu_). Wait for that hand-over to end, so that this
    // request then finds the issue either assigned (and goes to that slot as
    // a follow-up) or back in the queue (and updates it): never both, never
    // neither.
    handOverEnded_.wait(lock, [&] { return !handOverInProgress(table_, e.repo, e.issue); });
    if (droppedForStop(e.repo, e.issue)) return;

    AssignmentRoute route = routeRequest(table_, e.repo, e.issue);
    if (route.kind == RouteKind::kSticky) {
      slotName = route.slot;
      if (Status st = slotClient_.postToSlot(table_.slots.at(slotName).config, message); st) {
        outcome = Outcome::kFollowUp;
      } else {
        logger_.print("dispatcher: sticky slot {} unreachable: {}", slotName, st.error().message());
      }
    } else if (route.kind == RouteKind::kPrOwner) {
      slotName = route.slot;
      if (trySlot(table_.slots.at(slotName).config, message, "PR-owner slot")) {
        assignSlot(table_, slotName, e, now_(), /*clearOpenedPR=*/true);
        outcome = Outcome::kPrOwnerPickup;
      }
    } else {
      for (const std::string& name : route.candidates) {
        if (!trySlot(table_.slots.at(name).config, message, "slot")) continue;
        assignSlot(table_, name, e, now_(), /*clearOpenedPR=*/false);
        slotName = name;
        outcome = Outcome::kNewAssignment;
        break;
      }
      if (outcome != Outcome::kNewAssignment) {
        Enqueued q = enqueueRequest(table_, std::move(work), std::move(fragment));
        queueLength = q.length;
        outcome = q.updated ? Outcome::kQueueUpdate : Outcome::kQueued;
      }
    }
  }

  if (outcome == Outcome::kDropped) return;
  if (!slotName.empty()) metrics::observeDispatchSeconds(intake.seconds());
  save();

  const char* failLine = nullptr;
  std::string comment;
  switch (outcome) {
    case Outcome::kFollowUp:
      logger_.print("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", e.issue,
                     e.repo, slotName);
      comment = followUpAck(slotName, intent);
      failLine = "dispatcher: post follow-up ack comment failed: {}";
      metrics::countClaude(metrics::Claude::kFollowUp);
      break;
    case Outcome::kPrOwnerPickup:
      logger_.print("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}",
                     e.issue, e.repo, slotName);
      comment = pickedUpAck(slotName, intent);
      failLine = "dispatcher: post PR-owner ack comment failed: {}";
      metrics::countClaude(metrics::Claude::kPrFollowUp);
      break;
    case Outcome::kNewAssignment:
      logger_.print("dispatcher: assigned issue={} repo={} to slot={}", e.issue, e.repo, slotName);
      comment = pickedUpAck(slotName, intent);
      failLine = "dispatcher: post ack comment failed: {}";
      metrics::countClaude(metrics::Claude::kAssigned);
      break;
    case Outcome::kQueued:
      logger_.print("dispatcher: queued issue={} repo={} (queue len={})", e.issue, e.repo,
                     queueLength);
      comment = kQueuedAck;
      failLine = "dispatcher: post queued-ack comment failed: {}";
      metrics::countClaude(metrics::Claude::kQueued);
      break;
    case Outcome::kQueueUpdate:
      logger_.print("dispatcher: updated queued intent for issue={} repo={}", e.issue, e.repo);
      comment = queueUpdateAck(intent);
      failLine = "dispatcher: post queue-update-ack comment failed: {}";
      metrics::countClaude(metrics::Claude::kQueued);
      break;
    case Outcome::kDropped:
      return;
  }
  if (Status st = commenter_.postComment(e.repo, e.issue, comment); !st) {
    logger_.print(fmt::format(fmt::runtime(failLine), st.error().message()));
  }
}

}  // namespace tolva::dispatcher
