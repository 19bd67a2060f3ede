// The slot table under the dispatcher's one lock, which every part of the
// service shares.
//
// Assignment and the stop operation hold the lock across the stop request to
// a slot; dispatches, queue drains and broadcasts release it for their slot
// requests; nothing holds it across a comment to Forgejo or while the state
// file is written (a save takes it only to copy).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "dispatcher/handled_comments.h"
#include "dispatcher/slot_table.h"
#include "support/logger.h"

namespace tolva::dispatcher {

struct SharedTable {
  explicit SharedTable(SlotTable t) : table(std::move(t)) {}

  mutable std::mutex mu;  // guards table
  // Signalled whenever a hand-over of a request (queued or new) ends.
  std::condition_variable handOverEnded;
  SlotTable table;
  // Also guarded by mu: the forge comments acted on, so that each is acted
  // on once, recorded in the same save as the change it caused; and the
  // catch-up's mark (with its encoded form for the state file).
  HandledComments handled;
  // Signalled as the handling of a comment ends (HandledComments::end). The
  // same comment brought again the other way (the relay and the catch-up)
  // waits for that, acknowledgement included, so that the comments after it
  // on that way cannot overtake it.
  std::condition_variable handlingEnded;
  std::optional<CatchUpMark> mark;
  std::string markFragment;
  // The clock of the handling times.
  std::function<TimePoint()> now = TimePoint::now;
  // Under mu: comment `id` (0: none) is handled from now on.
  void recordHandled(int64_t id) {
    if (id != 0) handled.record(id, now());
  }

  // Set when the service stops (see droppedForStop).
  std::atomic<bool> stopping{false};

  // Work that has waited for mu checks this once it holds mu: true (and a
  // log line) means the work is dropped because the service stops.
  bool droppedForStop(Logger& logger, const std::string& repo, int64_t issue) const;
};

}  // namespace tolva::dispatcher
