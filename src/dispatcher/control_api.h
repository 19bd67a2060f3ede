// The control API's replies.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "support/error.h"

namespace tolva::dispatcher {

// {"queue_length":N,"slots":{name:{"Config":{"Name":..,"URL":..},"status":..,...}}}
std::string slotsReply(const std::map<std::string, SlotState>& slots, size_t queueLength);
// [{"evt":{...},"intent":".."},...]; [] when empty.
std::string queueReply(const std::vector<QueuedWork>& queue);

}  // namespace tolva::dispatcher
