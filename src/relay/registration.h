// A listener's registration as the relay keeps it: the four values that
// `dispatcher run` and the agent commands send, checked before they are kept,
// and the rule that decides which events a registration receives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clients/relay_client.h"
#include "events/wakeup_event.h"
#include "support/error.h"

namespace tolva::relay {

// The longest registration URL and branch name kept.
inline constexpr std::size_t kMaxUrlLength = 2048;
inline constexpr std::size_t kMaxBranchLength = 255;

// The longest delivery key and Forgejo token taken; a key shorter than
// kMinKeyLength is too weak to sign with.
inline constexpr std::size_t kMaxKeyLength = 256;
inline constexpr std::size_t kMinKeyLength = 32;
inline constexpr std::size_t kMaxTokenLength = 256;

// Decodes one registration body (a JSON object with "repo", "issue",
// "branch", "url", "key", "token") and checks it: a valid owner/name, an
// issue that is not negative, a branch without control characters, an http
// or https URL with a host, and a key and a token of printable ASCII without
// spaces. Errors name the offending value, never a key or a token.
Result<AgentRegistration> decodeRegistration(std::string_view body);

// The same checks on a registration already decoded (from the state file).
Status checkRegistration(const AgentRegistration& registration);

// The registration as JSON for log lines: its URL's password masked, its key
// and token left out.
std::string loggedRegistration(const AgentRegistration& registration);

// True when `event` goes to `registration`: the same repository (compared
// ignoring ASCII case, as Forgejo keeps names unique that way) and either no
// issue and no branch (the repository's wildcard), or the registered issue,
// or the registered branch.
bool registrationMatches(const AgentRegistration& registration, const events::WakeupEvent& event);

// Where a registration may send the relay. By default a URL's host must be
// an IP address and the registrant's own: the peer's address, or, for a
// registrant on the relay's machine (a loopback peer, or one of the machine's
// addresses), loopback or any of the machine's addresses. A URL at the
// relay's own port on loopback, on an unspecified address or on one of the
// machine's addresses is the relay itself, and refused even with
// `allowAnyTarget`, which otherwise lets every URL through.
struct TargetRules {
  uint16_t relayPort = 0;                    // the port the relay listens on
  std::vector<std::string> localAddresses;   // the machine's addresses, as text
  bool allowAnyTarget = false;
};

// ok, or why `url` is not a target that `peer` (the registrant's address as
// the socket reports it) may register.
Status checkTarget(const std::string& url, std::string_view peer, const TargetRules& rules);

// The addresses of this machine's interfaces, as text; empty when they cannot
// be listed.
std::vector<std::string> machineAddresses();

// The path of `url` without its query, as signed deliveries name it ("/" for
// an empty path).
std::string urlPath(const std::string& url);

}  // namespace tolva::relay
