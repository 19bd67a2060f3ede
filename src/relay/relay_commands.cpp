/*
 * Declares the "relay" command group and its two subcommands, serve and registrations. Each
 * subcommand gets an options struct whose fields are bound to flags, and an action that passes the
 * filled struct to runServe() or runRegistrations(). Attaching only sets this up; the relay
 * starts, or the list is fetched, when an action runs after the command line has been parsed.
 */
#include "relay/relay_commands.h"

#include "cli/command.h"
#include "cli/deployment_flags.h"
#include "cli/door_flags.h"
#include "cli/flags.h"
#include "relay/registrations_command.h"
#include "relay/relay_options.h"

namespace tolva::relay {
namespace {

// A raw string, so line breaks and backslashes appear in the help just as typed here. The port,
// header names and paths are written out by hand, and a change to them elsewhere has to be
// repeated in this text.
constexpr const char* kServeLongHelp = R"(Receives the forge's webhook deliveries at POST /forgejo, checks their
signature, and forwards each event to every listener registered for it.
The dispatcher and the wakeup listeners register at POST /register and
withdraw with DELETE /register; registrations are kept in the state file
across restarts.

The webhook secret comes from --secret-file or TOLVA_RELAY_SECRET; without
one the relay refuses to start unless --insecure-unsigned is given.

A registration carries a Forgejo token; the relay asks --forgejo-url whether
it can read the repository, and does not keep it. Without --forgejo-url the
relay refuses to start unless --open-registrations is given. A registration's
URL must point at the address it comes from (--allow-any-target lifts that)
and never at the relay itself. Deliveries to a registration that gave a key
are signed (X-Tolva-Timestamp, X-Tolva-Signature).

In Forgejo, add a webhook of type Forgejo with the target URL
http://<this host>:18080/forgejo, content type application/json, the same
secret, and the events: issue comments, pull request comments, pull requests,
pull request reviews, and Actions runs. Forgejo's [webhook] ALLOWED_HOST_LIST
must allow this host (its default lets only public addresses through).

Examples:
  TOLVA_RELAY_SECRET=... tolva relay serve --forgejo-url https://forge.example
  tolva relay serve --forgejo-url https://forge.example \
    --secret-file ~/.config/tolva/relay-secret --hook-allow-from 10.0.0.5 --allow-from 192.168.1.0/24)";

// The key names and their order repeat what formatRegistrationsJson() writes. Scripts rely on that
// promise, so a key added there belongs here too.
constexpr const char* kRegistrationsLongHelp = R"(Lists what the relay holds (its GET /registrations): each registration's
URL (a password in it shown as xxxxx), repository, issue, branch, whether its
deliveries are signed, the events waiting for it, those delivered and given
up, and the last delivery error. --json prints the same list for scripts,
every entry with the keys url, repo, issue, branch, signed, waiting,
oldest_waiting, delivered, failed, dropped, last_success, last_error and
failing_since, always present and in that order.

Examples:
  tolva relay registrations --relay http://relay.lan:18080
  tolva relay registrations --json | jq '.[] | select(.failed > 0)')";

}  // namespace

// The actions hold world by reference, so it has to outlive the parsing and running of root, not
// just this call.
void attachRelayCommands(CLI::App& root, World& world) {
  CLI::App* group = addGroup(root, {"relay", "Webhook relay: forwards the forge's events to registered listeners", ""});

  auto [serve, s] = addLeaf<ServeOptions>(
      *group, {"serve", "Start the relay: receive Forgejo webhooks and deliver them to registered listeners",
               kServeLongHelp},
      ArgRule::kAny);
  addIntFlag(serve, "port", s.port, "Local port for the relay HTTP server");
  addStringFlag(serve, "listen", s.listen, "Address to listen on (default: all interfaces)");
  // The option pointer is kept because the text alone cannot tell a missing flag from an empty
  // one: --state-file "" counts 1 and turns the file off, while no flag counts 0 and leaves room
  // for the default path.
  CLI::Option* state = addStringFlag(
      serve, "state-file", s.stateFile,
      "Path to keep registrations across restarts (default: $XDG_STATE_HOME/tolva/relay.json; empty string disables)");
  // Kept for the same reason as the state option: an empty path given on purpose differs from no
  // path given.
  CLI::Option* spool = addStringFlag(
      serve, "spool-file", s.spoolFile,
      "Path to keep accepted deliveries until they are delivered (default: relay-spool beside the state file; "
      "empty string disables)");
  addStringFlag(serve, "secret-file", s.secretFile,
                "File holding the webhook secret (or set TOLVA_RELAY_SECRET)");
  addSwitch(serve, "insecure-unsigned", s.insecureUnsigned,
            "Accept webhook deliveries without a signature when no secret is set");
  addAllowHostFlag(serve, s.allowHosts, HelpCase::kCapital, "the relay's public name behind a proxy");
  // This list and --hook-allow-from are separate: one limits who may use registrations, the other
  // who may send webhook deliveries, so setting one does not narrow the other.
  addStringListFlag(serve, "allow-from", s.allowFrom,
                    "Only serve registrations to peers in this CIDR network, loopback always (repeatable)");
  addStringListFlag(serve, "hook-allow-from", s.hookAllowFrom,
                    "Only take webhook deliveries from peers in this CIDR network, loopback always (repeatable)");
  addStringFlag(serve, "forgejo-url", s.forgejoUrl,
                "Forgejo base URL at which registrants' tokens are checked for read access to the repository");
  addSwitch(serve, "open-registrations", s.openRegistrations,
            "Take registrations without a token: anyone who reaches /register gets any repository's events");
  addSwitch(serve, "allow-any-target", s.allowAnyTarget,
            "Let a registration name any URL, not only the address it comes from (never the relay itself)");
  // Shorter pauses between delivery attempts, for tests that run in seconds;
  // not shown in --help.
  addStringFlag(serve, "retry-timing-for-tests", s.retryTimingForTests, "FIRST_MS,MAX_MS between delivery attempts")
      ->group("");
  // The counts are read inside the action because they are known only after parsing; read while
  // attaching, both would be 0. The options are captured by reference for the same reason, so the
  // action sees the parsed values and not the defaults. The two pointers are captured by value, as
  // the local variables end with this function.
  setAction(serve, [&world, &s = s, state, spool] {
    s.stateFileGiven = state->count() > 0;
    s.spoolFileGiven = spool->count() > 0;
    return runServe(s, world);
  });

  auto [list, l] = addLeaf<RegistrationsOptions>(
      *group, {"registrations", "List the relay's registrations with their delivery counts", kRegistrationsLongHelp},
      ArgRule::kAny);
  // Fills the base URL to which runRegistrations() appends its path; a trailing slash does no
  // harm, as it is stripped there.
  addRelayUrlFlag(list, l.relay);
  addSwitch(list, "json", l.json, "Print the list as JSON");
  // Captures the options by reference, as serve does, so that the relay URL and the JSON switch
  // are read after parsing. The returned Status carries a failed request or an unreadable answer
  // back to the caller of the action.
  setAction(list, [&world, &l = l] { return runRegistrations(l, world); });
}

}  // namespace tolva::relay
