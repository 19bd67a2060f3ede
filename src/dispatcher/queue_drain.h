// Queue draining: handing the oldest queued request to a slot that has become
// free.
#pragma once

#include <functional>
#include <string>

#include "dispatcher/background_tasks.h"
#include "dispatcher/commenter.h"
#include "dispatcher/shared_table.h"
#include "dispatcher/slot_hand_over.h"
#include "dispatcher/state_keeper.h"
#include "support/logger.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

class QueueDrain {
 public:
  QueueDrain(SharedTable& shared, SlotHandOver& handOver, StateKeeper& state, BackgroundTasks& tasks,
             ForgejoCommenter& commenter, Logger& logger, std::function<TimePoint()> now,
             const std::string& selfUrl);

  // Hands the oldest queued request to a free slot (at most one per run).
  // Must be called without the lock held.
  void tryDrainQueue();
  // Starts tryDrainQueue as a background task and returns at once; nothing
  // when the queue is empty.
  void start();

 private:
  SharedTable& shared_;
  SlotHandOver& handOver_;
  StateKeeper& state_;
  BackgroundTasks& tasks_;
  ForgejoCommenter& commenter_;
  Logger& logger_;
  std::function<TimePoint()> now_;
  const std::string& selfUrl_;
};

}  // namespace tolva::dispatcher
