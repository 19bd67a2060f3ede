// `agent register` and `agent deregister`: one relay registration added or
// removed, no listener.
#include <fmt/format.h>

#include <ostream>

#include "agent/agent_options.h"
#include "clients/relay_client.h"
#include "support/repo_name.h"

namespace tolva::agent {
namespace {

struct RelayCommandText {
  const char* method;
  const char* missingUrl;  // the error without --url
  const char* failure;     // the context of a failed call
  const char* success;     // the first word of the success line
};

Status runRelayCommand(const RelayFlags& flags, World& world, const RelayCommandText& text) {
  // --all is not consulted: these commands never make a wildcard registration.
  if (flags.issue == 0 && flags.branch.empty()) return fail("one of --issue or --branch is required");
  if (flags.url.empty()) return fail(text.missingUrl);
  if (Status st = checkRepoName(flags.repo); !st) return st;
  AgentRegistration reg{flags.repo, flags.issue, flags.branch, flags.url};
  Status st = relayCall(*world.http, text.method, flags.relay + "/register", reg);
  if (!st) return failWrap(text.failure, st.error());
  *world.out << fmt::format("{}: relay={} repo={} url={}\n", text.success, redactedUrl(flags.relay),
                            flags.repo, redactedUrl(flags.url));
  return ok();
}

}  // namespace

Status runRegister(const RelayFlags& flags, World& world) {
  return runRelayCommand(flags, world,
                         {"POST", "--url is required for register", "registering", "registered"});
}

Status runDeregister(const RelayFlags& flags, World& world) {
  return runRelayCommand(
      flags, world, {"DELETE", "--url is required for deregister", "deregistering", "deregistered"});
}

}  // namespace tolva::agent
