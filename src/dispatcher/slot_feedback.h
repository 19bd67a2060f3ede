// Stop handling (/claude stop, closed pull requests) and the slot reports at
// /slot/free and /slot/opened-pr.
#pragma once

#include <cstdint>
#include <string>

#include "dispatcher/queue_drain.h"
#include "dispatcher/shared_table.h"
#include "dispatcher/slot_client.h"
#include "dispatcher/state_keeper.h"
#include "events/wakeup_event.h"
#include "support/http_server.h"
#include "support/logger.h"

namespace tolva::dispatcher {

class SlotFeedback {
 public:
  SlotFeedback(SharedTable& shared, SlotClient& slotClient, StateKeeper& state, QueueDrain& drain, Logger& logger);

  // Stops the slot busy on repo/issue, if any, and withdraws a queued request
  // for it. Must be called without the lock held. A stop command's comment
  // id (0: none) is recorded as handled in the same save as the stop.
  void stopSlotForIssue(const std::string& repo, int64_t issue, int64_t commentId = 0);
  void handlePullRequestClosed(const events::WakeupEvent& e);

  ServerResponse handleSlotFree(ServerRequest& req);
  ServerResponse handleSlotOpenedPr(ServerRequest& req);

 private:
  SharedTable& shared_;
  SlotClient& slotClient_;
  StateKeeper& state_;
  QueueDrain& drain_;
  Logger& logger_;
};

}  // namespace tolva::dispatcher
