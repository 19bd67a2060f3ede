// Handing a message to one slot, or to the first of several that takes it:
// the slot requests of assignment and queue draining.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/shared_table.h"
#include "dispatcher/slot_client.h"
#include "support/logger.h"

namespace tolva::dispatcher {

class SlotHandOver {
 public:
  SlotHandOver(SharedTable& shared, SlotClient& slotClient, Logger& logger);

  // Checks the slot's identity, then delivers the message; a failure is
  // logged as "dispatcher: <label> <name> identity check failed: ..." or
  // "dispatcher: <label> <name> unreachable: ...". True when the slot took it.
  bool trySlot(const SlotConfig& slot, const std::string& message, std::string_view label);

  // Tries the slots in order, each reserved while it is tried (without the
  // lock; one taken meanwhile is passed over). For the first that takes the
  // message, `take` runs under the lock before the reservation ends. The name
  // of that slot, or empty; `tried`, when given, gets every slot tried.
  std::string handToFirstSlot(const std::vector<std::string>& candidates, const std::string& message,
                              std::string_view label, const std::function<void(const std::string&)>& take,
                              std::set<std::string>* tried = nullptr);

 private:
  SharedTable& shared_;
  SlotClient& slotClient_;
  Logger& logger_;
};

}  // namespace tolva::dispatcher
