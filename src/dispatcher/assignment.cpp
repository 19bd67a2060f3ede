// Slot assignment, follow-up routing and queueing of one /claude work request.
#include <fmt/format.h>

#include <set>

#include "dispatcher/dispatcher.h"
#include "dispatcher/messages.h"
#include "dispatcher/state_file.h"
#include "metrics/dispatcher_metrics.h"

namespace tolva::dispatcher {

std::string Dispatcher::handToFirstSlot(const std::vector<std::string>& candidates, const std::string& message,
                                        std::string_view label, const std::function<void(const std::string&)>& take,
                                        std::set<std::string>* tried) {
  for (const std::string& name : candidates) {
    SlotConfig config;
    {
      std::lock_guard lock(mu_);
      if (!reserveSlot(table_, name)) continue;  // taken meanwhile
      config = table_.slots.at(name).config;
    }
    if (tried) tried->insert(name);
    const bool taken = trySlot(config, message, label);
    std::lock_guard lock(mu_);
    if (taken) take(name);
    releaseSlot(table_, name);
    if (taken) return name;
  }
  return {};
}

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

void Dispatcher::dispatchIssue(const events::WakeupEvent& e, const std::string& intent) {
  enum class Outcome { kFollowUp, kPrOwnerPickup, kNewAssignment, kQueued, kQueueUpdate, kDropped };
  const metrics::Stopwatch intake;
  const std::string message = dispatchMessage(e, intent, config_.selfUrl);
  QueuedWork work{e, intent};
  auto fragment = encodeQueuedFragment(work);
  Outcome outcome = Outcome::kDropped;
  std::string slotName;
  size_t queueLength = 0;
  bool drainAfter = false;
  AssignmentRoute route;
  SlotConfig routeSlot;  // Sticky, PR owner: the slot to try
  uint64_t arrival = 0;
  {
    std::unique_lock lock(mu_);
    // A request or a hand-over for this very issue may be on its way to a
    // slot right now (without mu_). Wait for it to end, so that this request
    // then finds the issue either assigned (and goes to that slot as a
    // follow-up) or back in the queue (and updates it): never both, never
    // neither.
    handOverEnded_.wait(lock, [&] { return !handOverInProgress(table_, e.repo, e.issue); });
    if (droppedForStop(e.repo, e.issue)) return;
    route = routeRequest(table_, e.repo, e.issue);
    if (route.kind != RouteKind::kFreeSearch) routeSlot = table_.slots.at(route.slot).config;
    // The PR owner is available (routeRequest chose it so): held for this
    // request while it is tried.
    if (route.kind == RouteKind::kPrOwner) reserveSlot(table_, route.slot);
    arrival = beginDispatch(table_, e.repo, e.issue);
  }
  {
    // The slot requests run without mu_: a slot that stalls holds up this
    // request alone, not the other requests, the slot reports or the
    // operator's views. Meanwhile this issue is marked: other requests and
    // stops for it wait, drains pass its queued request over.
    struct EndDispatch {
      Dispatcher& d;
      const events::WakeupEvent& e;
      ~EndDispatch() {
        std::lock_guard lock(d.mu_);
        endDispatch(d.table_, e.repo, e.issue);
        d.handOverEnded_.notify_all();
      }
    } end{*this, e};

    if (route.kind == RouteKind::kSticky) {
      slotName = route.slot;
      if (Status st = slotClient_.postToSlot(routeSlot, message); st) {
        outcome = Outcome::kFollowUp;
      } else {
        logger_.print("dispatcher: sticky slot {} unreachable: {}", slotName, st.error().message());
      }
      std::lock_guard lock(mu_);
      recordHandledLocked(e.commentId);
    } else if (route.kind == RouteKind::kPrOwner) {
      slotName = route.slot;
      const bool taken = trySlot(routeSlot, message, "PR-owner slot");
      std::lock_guard lock(mu_);
      if (taken) {
        assignSlot(table_, slotName, e, now_(), /*clearOpenedPR=*/true);
        outcome = Outcome::kPrOwnerPickup;
      }
      recordHandledLocked(e.commentId);
      releaseSlot(table_, slotName);
    } else {
      std::set<std::string> tried;
      slotName = handToFirstSlot(
          route.candidates, message, "slot",
          [&](const std::string& name) {
            assignSlot(table_, name, e, now_(), /*clearOpenedPR=*/false);
            recordHandledLocked(e.commentId);
          },
          &tried);
      if (!slotName.empty()) {
        outcome = Outcome::kNewAssignment;
      } else {
        std::lock_guard lock(mu_);
        Enqueued q = enqueueRequest(table_, std::move(work), std::move(fragment), arrival);
        recordHandledLocked(e.commentId);
        queueLength = q.length;
        outcome = q.updated ? Outcome::kQueueUpdate : Outcome::kQueued;
        // A slot that became free while these were tried found nothing
        // queued for it: the drain it missed runs once this request is in.
        // (The slots that just failed are not tried again at once.)
        for (const auto& [name, slot] : table_.slots) {
          drainAfter = drainAfter || (slotAvailable(table_, name) && !tried.contains(name));
        }
      }
    }
  }
  if (drainAfter) startQueueDrain();
  if (outcome == Outcome::kDropped) {
    // Nothing changed but the record that the comment was acted on.
    if (e.commentId != 0) save();
    return;
  }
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
