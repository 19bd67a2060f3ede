// Options of the dispatcher commands and their run functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/defaults.h"
#include "cli/world.h"
#include "support/error.h"

namespace tolva::dispatcher {

struct RunOptions {
  std::string repo;
  std::string relay;
  int64_t port = kDefaultDispatcherPort;
  std::string url;  // the dispatcher's base URL as the relay and the slots reach it; empty: from the LAN address
  std::vector<std::string> slots;
  std::string forgejoUrl;
  std::string forgejoToken;
  std::string stateFile = "/tmp/tolva-dispatcher-state.json";
  std::vector<std::string> allowUsers;  // empty: every commenter
  std::vector<std::string> allowFrom;   // empty: every peer
  std::string requirePermission;        // "read", "write" or "admin"; empty: no check
  std::vector<std::string> allowHosts;  // --allow-host: names Host may carry besides addresses
  bool insecureAcceptUnsigned = false;  // relay deliveries without a signature are taken
  std::string catchUpWindow = "24h";    // "0": no catch-up from Forgejo
  std::string catchUpInterval = "1m";
};

struct BroadcastOptions {
  int64_t dispatcherPort = kDefaultDispatcherPort;
  std::string message;
  std::string event = "broadcast";
};

struct StatusOptions {
  std::vector<std::string> args;  // none are taken: each is refused
  int64_t dispatcherPort = kDefaultDispatcherPort;
  std::string dispatcherUrl;  // wins over the port when given
  bool json = false;
  bool watch = false;
  // Not flags: the redraw interval, a bound on the frames of --watch (0: until
  // a signal) and a fixed width (0: the terminal's), for tests.
  std::chrono::milliseconds interval{2'000};
  int64_t frames = 0;
  int64_t width = 0;
};

Status runDispatcher(const RunOptions& opts, World& world);
// The dispatcher's base URL from --url: http or https with a host, no query or
// fragment; one trailing "/" is dropped, as "/wakeup" is appended to it.
Result<std::string> dispatcherBaseUrl(const std::string& url);
Status runBroadcast(const BroadcastOptions& opts, World& world);
Status runStatus(const StatusOptions& opts, World& world);

}  // namespace tolva::dispatcher
