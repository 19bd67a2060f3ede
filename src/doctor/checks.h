// The checks of `tolva doctor`: this workstation's set-up, in the order a
// request travels (token, Forgejo, relay, dispatcher, each slot's listener,
// the slot worktree, the state file).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "cli/defaults.h"
#include "cli/world.h"
#include "support/error.h"
#include "support/http_client.h"

namespace tolva::doctor {

// A warning works but deserves a look (an insecure setting, events held
// back); it does not fail the run.
enum class Outcome { kPass, kFail, kSkip, kWarn };

struct CheckResult {
  std::string name;    // "token", "forgejo", "slot tolva-slot-1", ...
  Outcome outcome = Outcome::kPass;
  std::string detail;  // what was found (never a secret); for a skip, why
  std::string fix;     // one sentence, for a failure or a warning
};

inline CheckResult pass(std::string name, std::string detail) {
  return CheckResult{std::move(name), Outcome::kPass, std::move(detail), ""};
}
inline CheckResult failed(std::string name, std::string detail, std::string fix) {
  return CheckResult{std::move(name), Outcome::kFail, std::move(detail), std::move(fix)};
}
inline CheckResult skipped(std::string name, std::string why) {
  return CheckResult{std::move(name), Outcome::kSkip, std::move(why), ""};
}
inline CheckResult warned(std::string name, std::string detail, std::string fix) {
  return CheckResult{std::move(name), Outcome::kWarn, std::move(detail), std::move(fix)};
}

struct DoctorOptions {
  std::string forgejoUrl;
  std::string relay;
  std::string dispatcherUrl = defaultDispatcherUrl();
  std::string stateFile = "/tmp/tolva-dispatcher-state.json";
  std::string repo;
  bool json = false;
};

std::vector<CheckResult> runChecks(const DoctorOptions& opts, World& world);

// Each outside party gets this long to answer one check.
inline constexpr std::chrono::milliseconds kCheckTimeout{5'000};

// GET `url` of the relay or a service of this workstation, within
// kCheckTimeout, reading at most `maxReplyBytes` of the reply.
Result<HttpResponse> askService(World& world, const std::string& url, std::size_t maxReplyBytes = kServiceReplyBytes);

// Where the workstation secret lives: $XDG_CONFIG_HOME/tolva/secret (an
// absolute XDG_CONFIG_HOME), else ~/.config/tolva/secret; "" without either.
std::string workstationSecretFile(const World& world);

// Whether a file at `path` is one the services may trust: missing, or a
// regular file (not a link) of this user that nobody else may write. The
// reason when not, else "".
std::string untrustedFileReason(const std::string& path, bool mayBeGroupWritable);

}  // namespace tolva::doctor
