// Queue draining: handing the oldest queued request to a slot that has become
// free.
#include <fmt/format.h>

#include "dispatcher/assignment.h"
#include "dispatcher/dispatcher.h"

namespace tolva::dispatcher {

// The hand-over runs its two slot requests without mu. While it does, the
// chosen slot is reserved (every other search for a free slot passes it over)
// and the request stays at its place in the queue marked as being handed over
// (other drains take the next one; a request or a stop for the same issue
// waits until the hand-over ends). Success removes the request and marks the
// slot busy in one step under mu; failure only clears the marks, so the
// request keeps its place and nothing is ever lost, duplicated or given to
// two slots.
void Dispatcher::tryDrainQueue() {
  queuedWork record;
  uint64_t recordId = 0;
  std::string slotName;
  SlotConfig slotConfig;
  {
    std::lock_guard lock(mu);
    auto entry = std::find_if(queue.begin(), queue.end(),
                              [](const queueEntry& q) { return !q.handingOver; });
    if (entry == queue.end()) return;
    auto slot = std::find_if(slots.begin(), slots.end(),
                             [this](const auto& kv) { return slotAvailable(kv.first, kv.second); });
    if (slot == slots.end()) return;
    entry->handingOver = true;
    record = entry->work;
    recordId = entry->id;
    slotName = slot->first;
    slotConfig = slot->second.Config;
    reservedSlots_.insert(slotName);
  }

  auto findEntry = [&] {
    return std::find_if(queue.begin(), queue.end(),
                        [&](const queueEntry& q) { return q.id == recordId; });
  };
  auto giveBack = [&] {
    std::lock_guard lock(mu);
    if (auto it = findEntry(); it != queue.end()) it->handingOver = false;
    reservedSlots_.erase(slotName);
    handOverEnded_.notify_all();
  };

  const std::string message = dispatchMessage(record.Evt, record.Intent, config_.selfURL);
  if (Status st = verifySlotIdentity(slotConfig); !st) {
    logger_.printf("dispatcher: queue drain: slot {} identity check failed: {}", slotName,
                   st.error().message());
    giveBack();
    return;
  }
  if (Status st = postToSlot(slotConfig, message); !st) {
    logger_.printf("dispatcher: queue drain: slot {} unreachable: {}", slotName,
                   st.error().message());
    giveBack();
    return;
  }
  {
    std::lock_guard lock(mu);
    if (auto it = findEntry(); it != queue.end()) queue.erase(it);
    reservedSlots_.erase(slotName);
    assignSlot(slots.at(slotName), record.Evt);  // OpenedPR is kept
    handOverEnded_.notify_all();
  }
  save();
  logger_.printf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", record.Evt.Issue,
                 record.Evt.Repo, slotName);
  std::string comment =
      fmt::format("Picked up by **{}** \u2014 I'll get started on: {}", slotName, record.Intent);
  if (Status st = commenter_.PostComment(record.Evt.Repo, record.Evt.Issue, comment); !st) {
    logger_.printf("dispatcher: post queue-drain ack failed: {}", st.error().message());
  }
}

}  // namespace tolva::dispatcher
