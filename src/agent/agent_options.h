// Options of the agent commands and their run functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/defaults.h"
#include "cli/world.h"
#include "support/error.h"

namespace tolva::agent {

// The relay flags shared by `agent wakeup`, `agent register` and `agent deregister`.
struct RelayFlags {
  std::string relay;
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  bool all = false;
  std::string url;
};

struct WakeupOptions {
  RelayFlags relayFlags;
  int64_t port = 19999;
  std::string slot;
  std::string logFile;
  std::string dispatcherUrl = defaultDispatcherUrl();
  std::string events;
  std::vector<std::string> allowFrom;  // --allow-from; empty: every peer
  std::vector<std::string> allowHosts;  // --allow-host: names Host may carry besides addresses
  bool insecureAcceptUnsigned = false;  // relay deliveries without a signature are taken
  // Whether the flag appeared on the command line, whatever its value.
  bool slotGiven = false;
  bool portGiven = false;
  bool logFileGiven = false;
};

// `agent slot-info` has no options.
struct SlotInfoOptions {};

// `agent done`.
struct SlotReportOptions {
  std::string slot;
  std::string dispatcherUrl = defaultDispatcherUrl();
};

// `agent opened-pr <pr>`.
struct OpenedPrOptions : SlotReportOptions {
  std::vector<std::string> args;  // <pr>, already checked for count
};

Status runWakeup(const WakeupOptions& opts, World& world);
Status runRegister(const RelayFlags& flags, World& world);
Status runDeregister(const RelayFlags& flags, World& world);
Status runSlotInfo(const SlotInfoOptions& opts, World& world);
Status runDone(const SlotReportOptions& opts, World& world);
Status runOpenedPr(const OpenedPrOptions& opts, World& world);

}  // namespace tolva::agent
