// The flags of a service's door, shared by the dispatcher, the wakeup listener
// and the relay: which peers it serves, which Host names it answers besides
// addresses, and whether /wakeup takes unsigned messages. Each text is written
// here once; the families that word their flags in lower case get it so.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tolva {

// How a family of commands starts its flags' texts: the agent's commands in
// lower case, the others with a capital letter.
enum class HelpCase { kCapital, kLower };

// --allow-from: "Only serve peers in this CIDR network, loopback always
// (repeatable)".
CLI::Option* addAllowFromFlag(CLI::App* cmd, std::vector<std::string>& networks, HelpCase helpCase);

// --allow-host: "Also answer requests whose Host is this name, besides IP
// addresses and localhost (repeatable)", with `note` in parentheses after
// "name" when it is not empty.
CLI::Option* addAllowHostFlag(CLI::App* cmd, std::vector<std::string>& hosts, HelpCase helpCase,
                              const std::string& note = "");

// --insecure-accept-unsigned: "Accept <what> at /wakeup that carry no
// signature (a relay that does not sign)".
CLI::Option* addInsecureAcceptUnsignedFlag(CLI::App* cmd, bool& accept, HelpCase helpCase, const std::string& what);

}  // namespace tolva
