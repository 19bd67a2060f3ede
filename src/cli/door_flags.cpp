#include "cli/door_flags.h"

#include "cli/flags.h"
#include "support/text.h"

namespace tolva {
namespace {

std::string inCase(std::string help, HelpCase helpCase) {
  if (helpCase == HelpCase::kLower && !help.empty()) help.front() = lowerCase(help.front());
  return help;
}

}  // namespace

CLI::Option* addAllowFromFlag(CLI::App* cmd, std::vector<std::string>& networks, HelpCase helpCase) {
  return addStringListFlag(cmd, "allow-from", networks,
                           inCase("Only serve peers in this CIDR network, loopback always (repeatable)", helpCase));
}

CLI::Option* addAllowHostFlag(CLI::App* cmd, std::vector<std::string>& hosts, HelpCase helpCase,
                              const std::string& note) {
  const std::string aside = note.empty() ? "" : " (" + note + ")";
  return addStringListFlag(
      cmd, "allow-host", hosts,
      inCase("Also answer requests whose Host is this name" + aside + ", besides IP addresses and localhost (repeatable)",
             helpCase));
}

CLI::Option* addInsecureAcceptUnsignedFlag(CLI::App* cmd, bool& accept, HelpCase helpCase, const std::string& what) {
  return addSwitch(cmd, "insecure-accept-unsigned", accept,
                   inCase("Accept " + what + " at /wakeup that carry no signature (a relay that does not sign)",
                          helpCase));
}

}  // namespace tolva
