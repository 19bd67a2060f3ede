// The control API: /slots and /queue show the live state, /broadcast fans a
// message out to every slot.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/shared_table.h"
#include "dispatcher/slot_client.h"
#include "support/error.h"
#include "support/http_server.h"
#include "support/logger.h"

namespace tolva::dispatcher {

class ControlApi {
 public:
  ControlApi(SharedTable& shared, SlotClient& slotClient, Logger& logger);

  ServerResponse handleSlots(ServerRequest& req);
  ServerResponse handleQueue(ServerRequest& req);
  ServerResponse handleBroadcast(ServerRequest& req);

  // Copies taken under the lock.
  std::map<std::string, SlotState> slotsSnapshot() const;
  std::vector<QueuedWork> queueSnapshot() const;

 private:
  SharedTable& shared_;
  SlotClient& slotClient_;
  Logger& logger_;
};

// {"queue_length":N,"slots":{name:{"Config":{"Name":..,"URL":..},"status":..,...}}}
std::string slotsReply(const std::map<std::string, SlotState>& slots, size_t queueLength);
// [{"evt":{...},"intent":".."},...]; [] when empty.
std::string queueReply(const std::vector<QueuedWork>& queue);

}  // namespace tolva::dispatcher
