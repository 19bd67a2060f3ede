// A listener's registration as the relay keeps it: the four values that
// `dispatcher run` and the agent commands send, checked before they are kept,
// and the rule that decides which events a registration receives.
#pragma once

#include <string>
#include <string_view>

#include "clients/relay_client.h"
#include "events/wakeup_event.h"
#include "support/error.h"

namespace tolva::relay {

// The longest registration URL and branch name kept.
inline constexpr std::size_t kMaxUrlLength = 2048;
inline constexpr std::size_t kMaxBranchLength = 255;

// Decodes one registration body (a JSON object with "repo", "issue",
// "branch", "url") and checks it: a valid owner/name, an issue that is not
// negative, a branch without control characters, and an http or https URL
// with a host. Errors name the offending value.
Result<AgentRegistration> decodeRegistration(std::string_view body);

// The same checks on a registration already decoded (from the state file).
Status checkRegistration(const AgentRegistration& registration);

// The registration as JSON for log lines, its URL's password masked.
std::string loggedRegistration(const AgentRegistration& registration);

// True when `event` goes to `registration`: the same repository (compared
// ignoring ASCII case, as Forgejo keeps names unique that way) and either no
// issue and no branch (the repository's wildcard), or the registered issue,
// or the registered branch.
bool registrationMatches(const AgentRegistration& registration, const events::WakeupEvent& event);

}  // namespace tolva::relay
