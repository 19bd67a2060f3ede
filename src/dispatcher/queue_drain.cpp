#include "dispatcher/queue_drain.h"

#include "dispatcher/messages.h"
#include "metrics/dispatcher_metrics.h"

namespace tolva::dispatcher {

QueueDrain::QueueDrain(SharedTable& shared, SlotHandOver& handOver, StateKeeper& state, BackgroundTasks& tasks,
                       ForgejoCommenter& commenter, Logger& logger, std::function<TimePoint()> now,
                       const std::string& selfUrl)
    : shared_(shared),
      handOver_(handOver),
      state_(state),
      tasks_(tasks),
      commenter_(commenter),
      logger_(logger),
      now_(std::move(now)),
      selfUrl_(selfUrl) {}

// The hand-over runs its two slot requests without the lock. While it does,
// the slot being tried is reserved (every other search for a free slot passes
// it over) and the request stays at its place in the queue marked as being
// handed over (other drains take the next one; a request or a stop for the
// same issue waits until the hand-over ends). Success removes the request and
// marks the slot busy in one step under the lock; failure only clears the
// marks, so the request keeps its place and nothing is ever lost, duplicated
// or given to two slots.
void QueueDrain::tryDrainQueue() {
  std::optional<DrainPlan> plan;
  {
    std::lock_guard lock(shared_.mu);
    plan = planDrain(shared_.table);
  }
  if (!plan) return;
  const QueuedWork& record = plan->work;
  const std::string message = dispatchMessage(record.evt, record.intent, selfUrl_);
  const std::string slotName =
      handOver_.handToFirstSlot(plan->candidates, message, "queue drain: slot", [&](const std::string& name) {
        completeHandOver(shared_.table, plan->entryId, name, record.evt, now_());
        shared_.handOverEnded.notify_all();
      });
  if (slotName.empty()) {
    std::lock_guard lock(shared_.mu);
    abandonHandOver(shared_.table, plan->entryId);
    shared_.handOverEnded.notify_all();
    return;
  }
  metrics::countHandOver();
  state_.save();
  logger_.print("dispatcher: queue drain: assigned issue={} repo={} to slot={}", record.evt.issue,
                record.evt.repo, slotName);
  if (Status st = commenter_.postComment(record.evt.repo, record.evt.issue, pickedUpAck(slotName, record.intent));
      !st) {
    logger_.print("dispatcher: post queue-drain ack failed: {}", st.error().message());
  }
}

void QueueDrain::start() {
  {
    // Nothing waits (the common case when a slot reports back): no task. A
    // request queued after this look found the slot free itself.
    std::lock_guard lock(shared_.mu);
    if (shared_.table.queue.empty()) return;
  }
  tasks_.start([this] { tryDrainQueue(); });
}

}  // namespace tolva::dispatcher
