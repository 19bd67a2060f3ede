#include "relay/relay_commands.h"

#include "cli/command.h"
#include "cli/flags.h"
#include "relay/relay_options.h"

namespace tolva::relay {
namespace {

constexpr const char* kServeLongHelp = R"(Receives the forge's webhook deliveries at POST /forgejo, checks their
signature, and forwards each event to every listener registered for it.
The dispatcher and the wakeup listeners register at POST /register and
withdraw with DELETE /register; registrations are kept in the state file
across restarts.

The webhook secret comes from --secret-file or TOLVA_RELAY_SECRET; without
one the relay refuses to start unless --insecure-unsigned is given.

In Forgejo, add a webhook of type Forgejo with the target URL
http://<this host>:18080/forgejo, content type application/json, the same
secret, and the events: issue comments, pull requests, and Actions runs.

Examples:
  TOLVA_RELAY_SECRET=... tolva relay serve
  tolva relay serve --secret-file ~/.config/tolva/relay-secret \
    --hook-allow-from 10.0.0.5 --allow-from 192.168.1.0/24)";

}  // namespace

void attachRelayCommands(CLI::App& root, World& world) {
  CLI::App* group = addGroup(root, {"relay", "Webhook relay: forwards the forge's events to registered listeners", ""});

  auto [serve, s] = addLeaf<ServeOptions>(
      *group, {"serve", "Start the relay: receive Forgejo webhooks and deliver them to registered listeners",
               kServeLongHelp},
      ArgRule::kAny);
  addIntFlag(serve, "port", s.port, "Local port for the relay HTTP server");
  addStringFlag(serve, "listen", s.listen, "Address to listen on (default: all interfaces)");
  CLI::Option* state = addStringFlag(
      serve, "state-file", s.stateFile,
      "Path to keep registrations across restarts (default: $XDG_STATE_HOME/tolva/relay.json; empty string disables)");
  CLI::Option* spool = addStringFlag(
      serve, "spool-file", s.spoolFile,
      "Path to keep accepted deliveries until they are delivered (default: relay-spool beside the state file; "
      "empty string disables)");
  addStringFlag(serve, "secret-file", s.secretFile,
                "File holding the webhook secret (or set TOLVA_RELAY_SECRET)");
  addSwitch(serve, "insecure-unsigned", s.insecureUnsigned,
            "Accept webhook deliveries without a signature when no secret is set");
  addStringListFlag(serve, "allow-from", s.allowFrom,
                    "Only serve registrations to peers in this CIDR network, loopback always (repeatable)");
  addStringListFlag(serve, "hook-allow-from", s.hookAllowFrom,
                    "Only take webhook deliveries from peers in this CIDR network, loopback always (repeatable)");
  // Shorter pauses between delivery attempts, for tests that run in seconds;
  // not shown in --help.
  addStringFlag(serve, "retry-timing-for-tests", s.retryTimingForTests, "FIRST_MS,MAX_MS between delivery attempts")
      ->group("");
  setAction(serve, [&world, &s = s, state, spool] {
    s.stateFileGiven = state->count() > 0;
    s.spoolFileGiven = spool->count() > 0;
    return runServe(s, world);
  });
}

}  // namespace tolva::relay
