// Defaults that commands of several families share.
#pragma once

#include <cstdint>
#include <string>

namespace tolva {

// `dispatcher run --port`, and the port the agent, status and doctor commands
// reach the dispatcher at unless told otherwise.
inline constexpr int64_t kDefaultDispatcherPort = 18081;

// "http://127.0.0.1:" + kDefaultDispatcherPort: the dispatcher of this
// workstation.
std::string defaultDispatcherUrl();

}  // namespace tolva
