// Where the forge is, as the commands take it: the everyday commands' --host
// (a host name, maybe with a port; https is implied) and the services'
// --forgejo-url (a base URL with its scheme). Each flag has one default, the
// deployment's, and is declared and checked here.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "support/error.h"

namespace tolva {

// --host, "Forgejo hostname", defaulting to the deployment's Forgejo host.
CLI::Option* addHostFlag(CLI::App* cmd, std::string& host);
// --forgejo-url, "Forgejo base URL", defaulting to the deployment's Forgejo URL.
CLI::Option* addForgejoUrlFlag(CLI::App* cmd, std::string& url);

// The value of --host checked before it goes into a URL: a host name or
// address, optionally with a port ("forge.example", "127.0.0.1:3000",
// "[::1]:3000"). A URL is refused with "invalid --host %q: expected a host
// name such as forge.example, not a URL"; anything else that would change the
// URL (a path, a query, user information, blanks) with "invalid --host %q:
// expected a host name such as forge.example, optionally with a port".
Status checkHostFlag(const std::string& host);

}  // namespace tolva
