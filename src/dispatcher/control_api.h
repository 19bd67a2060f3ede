// The control API's replies and the broadcast message.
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

// The message fanned out by POST /broadcast, from the bytes posted: a JSON
// object with "event" set to "broadcast" unless a member of exactly that key
// is present, re-encoded compactly with sorted keys and shortest numbers.
// Fails (the caller answers "invalid JSON") on anything but one JSON object;
// the literal null counts as an empty object.
Result<std::string> broadcastMessage(std::string_view body);

}  // namespace tolva::dispatcher
