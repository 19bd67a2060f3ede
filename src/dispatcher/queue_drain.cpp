// Queue draining: handing the oldest queued request to a slot that has become
// free.
#include <fmt/format.h>

#include "dispatcher/dispatcher.h"
#include "dispatcher/messages.h"
#include "metrics/dispatcher_metrics.h"

namespace tolva::dispatcher {

// The hand-over runs its two slot requests without mu_. While it does, the
// slot being tried is reserved (every other search for a free slot passes it
// over) and the request stays at its place in the queue marked as being
// handed over (other drains take the next one; a request or a stop for the
// same issue waits until the hand-over ends). Success removes the request and
// marks the slot busy in one step under mu_; failure only clears the marks, so
// the request keeps its place and nothing is ever lost, duplicated or given to
// two slots.
void Dispatcher::tryDrainQueue() {
  std::optional<DrainPlan> plan;
  {
    std::lock_guard lock(mu_);
    plan = planDrain(table_);
  }
  if (!plan) return;
  const QueuedWork& record = plan->work;
  const std::string message = dispatchMessage(record.evt, record.intent, config_.selfUrl);
  const std::string slotName =
      handToFirstSlot(plan->candidates, message, "queue drain: slot", [&](const std::string& name) {
        completeHandOver(table_, plan->entryId, name, record.evt, now_());
        handOverEnded_.notify_all();
      });
  if (slotName.empty()) {
    std::lock_guard lock(mu_);
    abandonHandOver(table_, plan->entryId);
    handOverEnded_.notify_all();
    return;
  }
  metrics::countHandOver();
  save();
  logger_.print("dispatcher: queue drain: assigned issue={} repo={} to slot={}", record.evt.issue,
                 record.evt.repo, slotName);
  if (Status st = commenter_.postComment(record.evt.repo, record.evt.issue, pickedUpAck(slotName, record.intent));
      !st) {
    logger_.print("dispatcher: post queue-drain ack failed: {}", st.error().message());
  }
}

}  // namespace tolva::dispatcher
