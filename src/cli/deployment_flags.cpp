#include "cli/deployment_flags.h"

#include "build_settings.h"
#include "cli/flags.h"

namespace tolva {

CLI::Option* addRelayUrlFlag(CLI::App* cmd, std::string& url) {
  url = settings::kDefaultRelayUrl;
  return addStringFlag(cmd, "relay", url, "Relay base URL");
}

CLI::Option* addRepoFlag(CLI::App* cmd, std::string& repo, const std::string& what) {
  repo = settings::kDefaultRepo;
  return addStringFlag(cmd, "repo", repo, what + " in owner/name form");
}

}  // namespace tolva
