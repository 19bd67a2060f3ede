// Registering and withdrawing wakeup URLs with the webhook relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/error.h"
#include "support/http_client.h"

namespace tolva {

struct AgentRegistration {
  std::string repo;
  int64_t issue = 0;   // left out when 0
  std::string branch;  // left out when empty
  std::string url;
  // The key the relay signs its deliveries to `url` with (left out when
  // empty); the relay keeps it but never shows it.
  std::string key;
  // A Forgejo token with which the relay checks that the registrant can read
  // `repo` (left out when empty); the relay neither keeps nor shows it.
  std::string token;
};

// Compact JSON, keys in field order, no trailing newline; "repo" and "url"
// always, the others left out when empty.
std::string agentRegistrationJson(const AgentRegistration& registration);

// POST (register) or DELETE (deregister) the registration at `endpoint` (the
// relay base URL + "/register"). No time-out unless `timeout` is given (the
// time-out is then a transport error). Transport errors come back unchanged; a
// status of 300 or more is "relay returned HTTP %d: %s".
Status relayCall(HttpClient& http, const std::string& method, const std::string& endpoint,
                 const AgentRegistration& registration,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// How long a withdrawal at shutdown may take before teardown goes on.
inline constexpr std::chrono::milliseconds kDeregisterTimeout{10'000};

}  // namespace tolva
