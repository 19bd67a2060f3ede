// `relay registrations`: what a relay holds, from its GET /registrations, as a
// table for a person or as JSON with a fixed set of keys for scripts.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cli/world.h"
#include "support/error.h"

namespace tolva::relay {

struct RegistrationsOptions {
  std::string relay;  // the relay's base URL
  bool json = false;
};

Status runRegistrations(const RegistrationsOptions& opts, World& world);

// The relay's list (a JSON array) as a table: URL, REPO, ISSUE, BRANCH,
// SIGNED, WAITING, DELIVERED, FAILED, LAST ERROR; texts made safe for a
// terminal. "No registrations." for an empty list.
std::string formatRegistrationsTable(const nlohmann::json& list);

// The same list with every entry's keys in one fixed order, each one always
// present: "url", "repo", "issue", "branch", "signed", "waiting",
// "oldest_waiting", "delivered", "failed", "dropped", "last_success",
// "last_error", "failing_since" (texts "" and numbers 0 when the relay gives
// none; "waiting" is the relay's "queued" where it has no "waiting"). One
// compact array and a newline.
std::string formatRegistrationsJson(const nlohmann::json& list);

}  // namespace tolva::relay
