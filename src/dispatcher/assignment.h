// Slot assignment, follow-up routing and queueing of one /claude work request.
#pragma once

#include <functional>
#include <string>

#include "dispatcher/commenter.h"
#include "dispatcher/dispatch_decision.h"
#include "dispatcher/queue_drain.h"
#include "dispatcher/shared_table.h"
#include "dispatcher/slot_client.h"
#include "dispatcher/slot_hand_over.h"
#include "dispatcher/state_keeper.h"
#include "events/wakeup_event.h"
#include "support/logger.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

class Assigner {
 public:
  Assigner(SharedTable& shared, SlotHandOver& handOver, SlotClient& slotClient, QueueDrain& drain,
           StateKeeper& state, ForgejoCommenter& commenter, Logger& logger, std::function<TimePoint()> now,
           const std::string& selfUrl);

  // Assigns, routes or queues one work request (intent already defaulted),
  // saves and acknowledges it on the issue.
  void dispatchIssue(const events::WakeupEvent& e, const std::string& intent);

 private:
  struct Delivery {
    bool taken = false;
    std::string slot;  // the slot that took it
    bool queueUpdated = false;
    std::size_t queueLength = 0;
    bool drainAfter = false;
  };
  // The slot requests of the decision, without the lock; queues the request
  // when the decision says so and no slot took it.
  Delivery deliver(const DispatchDecision& d, const SlotConfig& target, const events::WakeupEvent& e, const std::string& intent,
                   const std::string& message, uint64_t arrival);
  // The outcome's log line, count and acknowledgement.
  void announce(DispatchOutcome outcome, const events::WakeupEvent& e, const Delivery& done,
                const std::string& intent);

  SharedTable& shared_;
  SlotHandOver& handOver_;
  SlotClient& slotClient_;
  QueueDrain& drain_;
  StateKeeper& state_;
  ForgejoCommenter& commenter_;
  Logger& logger_;
  std::function<TimePoint()> now_;
  const std::string& selfUrl_;
};

}  // namespace tolva::dispatcher
