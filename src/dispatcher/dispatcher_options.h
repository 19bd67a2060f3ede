// Options of the dispatcher commands and their run functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/world.h"
#include "support/error.h"

namespace tolva::dispatcher {

struct RunOptions {
  std::string repo;
  std::string relay;
  int64_t port = 18081;
  std::vector<std::string> slots;
  std::string forgejoURL;
  std::string forgejoToken;
  std::string stateFile = "/tmp/tolva-dispatcher-state.json";
  std::vector<std::string> allowUsers;  // empty: every commenter
  std::vector<std::string> allowFrom;   // empty: every peer
  std::string requirePermission;        // "read", "write" or "admin"; empty: no check
};

struct BroadcastOptions {
  int64_t dispatcherPort = 18081;
  std::string message;
  std::string event = "broadcast";
};

Status runDispatcher(const RunOptions& opts, World& world);
Status runBroadcast(const BroadcastOptions& opts, World& world);

}  // namespace tolva::dispatcher
