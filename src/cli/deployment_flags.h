// Flags whose default is the deployment's, chosen when the program is built:
// the relay the commands register with and the repository they work on.
// Each sets its default and writes its text here once.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace tolva {

// --relay, "Relay base URL", defaulting to the deployment's relay.
CLI::Option* addRelayUrlFlag(CLI::App* cmd, std::string& url);

// --repo, "<what> in owner/name form", defaulting to the deployment's
// repository.
CLI::Option* addRepoFlag(CLI::App* cmd, std::string& repo, const std::string& what = "repo");

}  // namespace tolva
