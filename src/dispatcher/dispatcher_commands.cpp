/*
 * Registers the `dispatcher` command group with its three subcommands: run the service, broadcast
 * through a running one, and show its status. Each subcommand gets an options object whose fields
 * its flags fill in, and an action that passes the object to the function doing the work. Nothing
 * is checked or started during registration.
 */
#include "dispatcher/dispatcher_commands.h"

#include "cli/command.h"
#include "cli/deployment_flags.h"
#include "cli/door_flags.h"
#include "cli/flags.h"
#include "clients/forge_address.h"
#include "dispatcher/dispatcher_options.h"

namespace tolva::dispatcher {
namespace {

// A raw string, so line breaks, backslashes and $TOKEN reach the reader exactly as typed. The text
// starts right after the opening parenthesis, which avoids a blank first line.
constexpr const char* kRunLongHelp = R"(Registers a wildcard listener with the webhook relay for the given repo,
then routes incoming events to configured Claude agent slots.

On receiving a Forgejo comment containing /claude <intent>, the dispatcher:
  1. Finds a free slot whose wakeup listener is reachable.
  2. POSTs a dispatch message to that slot's /wakeup endpoint.
  3. Posts an acknowledgement comment on the Forgejo issue/PR.

On /claude stop, the dispatcher signals the working slot and marks it free.

Slots are specified as --slot name=http://127.0.0.1:PORT pairs.

Examples:
  tolva dispatcher run \
    --repo ravik/tolva \
    --slot slot-1=http://127.0.0.1:19999 \
    --slot slot-2=http://127.0.0.1:20000 \
    --forgejo-token $TOKEN)";

// The last quote mark before the closing parenthesis belongs to the example command. Inside the
// text, a closing parenthesis followed directly by a quote mark would end the literal early.
constexpr const char* kBroadcastLongHelp = R"(POSTs a JSON message to POST /broadcast on the local dispatcher, which fans
it out to every configured slot's /wakeup endpoint. Each slot prints a WAKEUP
line to stdout, so any armed Monitor in that session sees it immediately.

Example — ask all agents to restart their wakeup listener after a brew upgrade:
  tolva dispatcher broadcast --message "Please restart your wakeup listener: brew reinstall tolva-multitool && tolva agent wakeup ...")";

// The page address has its port written out and does not follow --dispatcher-port. The two-second
// redraw is also stated in the help of --watch, so both texts must change together.
constexpr const char* kStatusLongHelp = R"(Shows what the local dispatcher is doing: every slot with its status, the
issue it works on and since when, the pull request it opened, and whether its
wakeup listener answers as that slot (checked for all slots at once); then the
queue in order.

  tolva dispatcher status            # table (colour on a terminal unless NO_COLOR is set)
  tolva dispatcher status --watch    # redraw every two seconds until Ctrl-C
  tolva dispatcher status --json     # one JSON document for scripts

The same view is served as a page at http://127.0.0.1:18081/.)";

}  // namespace

void attachDispatcherCommands(CLI::App& root, World& world) {
  CLI::App* group = addGroup(
      root, {"dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots", ""});

  // `r` refers to the options object that the flags below write to. No defaults are passed along
  // with the flags here.
  auto [run, r] = addLeaf<RunOptions>(
      *group,
      {"run", "Start the dispatcher: register with the relay and route events to slots", kRunLongHelp},
      ArgRule::kAny);
  addRepoFlag(run, r.repo, "Forgejo repo");
  addRelayUrlFlag(run, r.relay);
  addIntFlag(run, "port", r.port, "Local port for the dispatcher HTTP server");
  addStringFlag(run, "url", r.url,
                "dispatcher base URL the relay and the slots reach it at (default: http://<LAN IP>:<port>)");
  // Kept as plain text at this point; the name=URL form is not checked during registration.
  addStringListFlag(run, "slot", r.slots, "Slot in name=URL form (repeatable)");
  addForgejoUrlFlag(run, r.forgejoUrl);
  addStringFlag(run, "forgejo-token", r.forgejoToken, "Forgejo API token (or set FORGEJO_TOKEN)");
  // An empty value has a meaning of its own: the dispatcher then persists nothing, so it must not
  // be treated as a flag that was left out.
  addStringFlag(run, "state-file", r.stateFile,
                "Path to persist slot/queue state across restarts (empty string disables)");
  // Without this flag the list stays empty, which the dispatcher configuration takes as everyone
  // being allowed.
  addStringListFlag(run, "allow-user", r.allowUsers,
                    "Only act on /claude comments from this Forgejo login (repeatable)");
  addAllowFromFlag(run, r.allowFrom, HelpCase::kCapital);
  // The levels are ordered, so asking for write also admits admin and owner. The value is still
  // text here.
  addStringFlag(run, "require-permission", r.requirePermission,
                "Only act on /claude comments from users with at least this permission on the repo: "
                "read, write or admin");
  addAllowHostFlag(run, r.allowHosts, HelpCase::kCapital);
  addInsecureAcceptUnsignedFlag(run, r.insecureAcceptUnsigned, HelpCase::kCapital, "relay deliveries");
  // With 0 there is no catch-up, and GET /catch-up answers 404 with a message that names this
  // flag. Renaming the flag means changing that message as well.
  addStringFlag(run, "catch-up-window", r.catchUpWindow,
                "Read Forgejo's comments for /claude requests the relay did not deliver, up to this old "
                "(e.g. 24h; 0 disables)");
  addStringFlag(run, "catch-up-interval", r.catchUpInterval,
                "How often to read Forgejo's comments for requests the relay did not deliver");
  // The action runs after this function has returned, so `world` and the options object must
  // outlive it. The init-capture is there because `r` is a structured binding, which lambdas could
  // not capture by plain name before C++20.
  setAction(run, [&world, &r = r] { return runDispatcher(r, world); });

  auto [broadcast, b] = addLeaf<BroadcastOptions>(
      *group,
      {"broadcast", "Send a message to all slot wakeup listeners via the local dispatcher",
       kBroadcastLongHelp},
      ArgRule::kAny);
  // The message goes to the running dispatcher, which reaches the slots itself, so this command
  // needs only the dispatcher's port and no slot addresses.
  addIntFlag(broadcast, "dispatcher-port", b.dispatcherPort, "Local dispatcher port");
  addStringFlag(broadcast, "message", b.message,
                "Human-readable message to include in the broadcast");
  addStringFlag(broadcast, "event", b.event, "Event type to set in the broadcast payload");
  setAction(broadcast, [&world, &b = b] { return runBroadcast(b, world); });

  auto [status, s] = addLeaf<StatusOptions>(
      *group, {"status", "Show the slots and the queue of the local dispatcher", kStatusLongHelp}, ArgRule::kAny);
  addIntFlag(status, "dispatcher-port", s.dispatcherPort, "Local dispatcher port");
  // Replaces the whole base address, for a dispatcher that is not reached at the local port.
  // Registration does not forbid giving both flags.
  addStringFlag(status, "dispatcher-url", s.dispatcherUrl, "Dispatcher base URL (instead of --dispatcher-port)");
  addSwitch(status, "json", s.json, "Print one JSON document");
  addSwitch(status, "watch", s.watch, "Redraw every two seconds until interrupted");
  setAction(status, [&world, &s = s] { return runStatus(s, world); });
}

}  // namespace tolva::dispatcher
