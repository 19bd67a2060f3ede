// Where one /claude work request goes and how it ends, as plain data: the
// decision from the slot table, the outcome from what the slots and the queue
// did, and each outcome's log line, acknowledgement and count. The assigner
// (assignment.h) makes the slot requests in between.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/slot_table.h"
#include "events/wakeup_event.h"
#include "metrics/dispatcher_metrics.h"

namespace tolva::dispatcher {

enum class DispatchOutcome { kFollowUp, kPrOwnerPickup, kNewAssignment, kQueued, kQueueUpdate, kDropped };

struct DispatchDecision {
  RouteKind route = RouteKind::kFreeSearch;
  // The slots to try, in order: the one slot of a follow-up or a PR-owner
  // pickup, or every available slot.
  std::vector<std::string> candidates;
  // When a candidate takes the request.
  DispatchOutcome whenTaken = DispatchOutcome::kNewAssignment;
  // When none does: a follow-up or a pickup is dropped (the slot keeps the
  // issue, or the request goes nowhere), anything else waits in the queue.
  bool queueWhenRefused = true;
};

// A follow-up goes to the slot busy on the event's issue; a request on a pull
// request to the free slot that opened it; anything else to the available
// slots in order (see routeRequest).
DispatchDecision decideDispatch(const SlotTable& t, const events::WakeupEvent& e);

// How the request ended: taken by a candidate, else queued (an update when
// the queue already held a request for the issue) or dropped.
DispatchOutcome outcomeOf(const DispatchDecision& d, bool taken, bool queueUpdated);

// What an outcome leaves behind. `logLine` names its values {issue}, {repo},
// {slot} and {length} (the queue's); `failLine` takes the comment's error.
struct OutcomeEffects {
  std::string_view logLine;
  std::string (*comment)(const std::string& slot, const std::string& intent);
  std::string_view failLine;
  metrics::Claude counted;
};

// Nothing for a dropped request: no log line here, no comment, no count.
const OutcomeEffects* effectsOf(DispatchOutcome outcome);

// The outcome's log line with its values filled in.
std::string outcomeLogLine(const OutcomeEffects& fx, const events::WakeupEvent& e, const std::string& slot,
                           std::size_t queueLength);

}  // namespace tolva::dispatcher
