/*
 * Works out where a request goes and what its end looks like, without talking to a slot or posting
 * anything. A decision is made from the slot table first; once the candidates have been tried, the
 * result is mapped to an outcome, and the outcome selects its row of log text, comment and metric.
 * The functions take no lock, so the caller must keep the table steady while a decision is made.
 */
#include "dispatcher/dispatch_decision.h"

#include <fmt/format.h>

#include <array>

#include "dispatcher/messages.h"

namespace tolva::dispatcher {

DispatchDecision decideDispatch(const SlotTable& t, const events::WakeupEvent& e) {
  AssignmentRoute route = routeRequest(t, e.repo, e.issue);
  DispatchDecision d{.route = route.kind};
  switch (route.kind) {
    case RouteKind::kSticky:
      d.candidates = {route.slot};
      d.whenTaken = DispatchOutcome::kFollowUp;
      d.queueWhenRefused = false;
      break;
    case RouteKind::kPrOwner:
      d.candidates = {route.slot};
      d.whenTaken = DispatchOutcome::kPrOwnerPickup;
      d.queueWhenRefused = false;
      break;
    // Keeps the defaults: a taken request is a new assignment and a refused one is queued. An
    // empty candidate list is valid here, and the request then goes to the queue.
    case RouteKind::kFreeSearch:
      d.candidates = std::move(route.candidates);
      break;
  }
  return d;
}

DispatchOutcome outcomeOf(const DispatchDecision& d, bool taken, bool queueUpdated) {
  if (taken) return d.whenTaken;
  // `queueUpdated` matters only past this point. A refused free search gives kQueueUpdate when it
  // is true and kQueued when it is false, while a refused follow-up is dropped either way.
  if (!d.queueWhenRefused) return DispatchOutcome::kDropped;
  return queueUpdated ? DispatchOutcome::kQueueUpdate : DispatchOutcome::kQueued;
}

namespace {

// Gives the fixed text the two-argument shape that OutcomeEffects::comment requires.
std::string queuedAck(const std::string&, const std::string&) { return std::string(kQueuedAck); }
std::string queueUpdated(const std::string&, const std::string& intent) { return queueUpdateAck(intent); }

// In DispatchOutcome order, without kDropped.
const std::array<OutcomeEffects, 5> kEffects = {{
    {"dispatcher: routed follow-up for issue={issue} repo={repo} to existing slot={slot}", followUpAck,
     "dispatcher: post follow-up ack comment failed: {}", metrics::Claude::kFollowUp},
    {"dispatcher: routed PR follow-up for issue={issue} repo={repo} to PR-owner slot={slot}", pickedUpAck,
     "dispatcher: post PR-owner ack comment failed: {}", metrics::Claude::kPrFollowUp},
    {"dispatcher: assigned issue={issue} repo={repo} to slot={slot}", pickedUpAck,
     "dispatcher: post ack comment failed: {}", metrics::Claude::kAssigned},
    {"dispatcher: queued issue={issue} repo={repo} (queue len={length})", queuedAck,
     "dispatcher: post queued-ack comment failed: {}", metrics::Claude::kQueued},
    {"dispatcher: updated queued intent for issue={issue} repo={repo}", queueUpdated,
     "dispatcher: post queue-update-ack comment failed: {}", metrics::Claude::kQueued},
}};

}  // namespace

// The enum value is the row index. kDropped is 5 and the table has rows 0 to 4, so it yields null.
// A new outcome must go before kDropped, with its row at the same position.
const OutcomeEffects* effectsOf(DispatchOutcome outcome) {
  const auto i = static_cast<std::size_t>(outcome);
  return i < kEffects.size() ? &kEffects[i] : nullptr;
}

std::string outcomeLogLine(const OutcomeEffects& fx, const events::WakeupEvent& e, const std::string& slot,
                           std::size_t queueLength) {
  // The format text comes from the table at run time, so the compiler cannot check it. A row may
  // leave out some of the four names, but any other name makes fmt throw.
  return fmt::format(fmt::runtime(fx.logLine), fmt::arg("issue", e.issue), fmt::arg("repo", e.repo),
                     fmt::arg("slot", slot), fmt::arg("length", queueLength));
}

}  // namespace tolva::dispatcher
