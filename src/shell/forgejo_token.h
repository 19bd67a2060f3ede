// Finding the Forgejo API token: FORGEJO_TOKEN, else the tea CLI's
// configuration under the home directory.
#pragma once

#include <string>

#include "shell/world.h"
#include "support/error.h"

namespace tolva {

// The token for `host` (a bare host name; a port or path left in it matches
// nothing), or "no token found; set FORGEJO_TOKEN or configure tea".
Result<std::string> resolveToken(const World& world, const std::string& host);

// The token of the first tea login whose URL's host name is exactly `host`
// (even when that token is empty), or "" when none matches. HOME comes from
// the world's environment.
std::string tokenFromTeaConfig(const World& world, const std::string& host);

}  // namespace tolva
