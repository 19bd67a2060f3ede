// Registering and withdrawing wakeup URLs with the webhook relay.
#pragma once

#include <cstdint>
#include <string>

#include "support/error.h"
#include "support/http_client.h"

namespace tolva {

struct AgentRegistration {
  std::string repo;
  int64_t issue = 0;   // left out when 0
  std::string branch;  // left out when empty
  std::string url;
};

// Compact JSON, keys in field order, no trailing newline.
std::string agentRegistrationJson(const AgentRegistration& registration);

// POST (register) or DELETE (deregister) the registration at `endpoint` (the
// relay base URL + "/register"). No time-out. Transport errors come back
// unchanged; a status of 300 or more is "relay returned HTTP %d: %s".
Status relayCall(HttpClient& http, const std::string& method, const std::string& endpoint,
                 const AgentRegistration& registration);

}  // namespace tolva
