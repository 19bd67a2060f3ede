/*
 * Builds the agent command group on the CLI11 root. Each leaf command gets an options object,
 * flags that write into its fields, and an action that hands the object to a run function.
 * Attaching only describes the commands: parsing fills the fields later, and the action runs after
 * that. The actions hold references to their options and to the World, so both must still be alive
 * when the chosen command runs.
 */
#include "agent/agent_commands.h"

#include "agent/agent_options.h"
#include "cli/command.h"
#include "cli/deployment_flags.h"
#include "cli/door_flags.h"
#include "cli/flags.h"

namespace tolva::agent {
namespace {

// Printed as it stands, line breaks and indentation included. The flag names and default log path
// here are plain text, so renaming a flag below means editing them by hand.
constexpr const char* kWakeupLongHelp = R"(Starts an HTTP server that writes a WAKEUP line for each incoming notification.
Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).

When run from inside a tolva-slot-N worktree, --slot, --port, and --log-file are
all auto-detected. The canonical one-liner with no shell substitution needed:

  tolva agent wakeup --all

WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at
that file to receive notifications in the active Claude Code session:

  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .

Use --events to restrict which event types produce WAKEUP output. All events
are still queued in /pending regardless of the filter, so session recovery is
unaffected. To reconfigure the filter, restart Monitor with a different grep —
the listener and its relay registration keep running.

Examples:
  tolva agent wakeup --all
  tolva agent wakeup --all --dispatcher-url http://127.0.0.1:18081
  tolva agent wakeup --issue 144
  tolva agent wakeup --branch feat/my-feature
  tolva agent wakeup --all --events dispatch,action_run)";

// The port is 19998 + N: slot-1 gives 19999 and slot-3 gives 20001. The default of
// WakeupOptions::port is therefore slot 1's port.
constexpr const char* kSlotInfoLongHelp = R"(Derives the slot name and wakeup listener port from the current working
directory path. Slot directories follow the naming convention tolva-slot-N,
where N maps to a fixed port: slot-1=19999, slot-2=20000, slot-3=20001, etc.

Prints two lines:
  slot=slot-N
  port=NNNNN

Use this at the start of a session to discover your slot's identity without
consulting the documentation:

  eval $(tolva agent slot-info)   # sets $slot and $port in your shell
  curl -s http://127.0.0.1:$port/pending | jq .
  tolva agent wakeup --all &)";

constexpr const char* kDoneLongHelp = R"(Marks this slot as free in the dispatcher, making it available for the next
assignment. Auto-detects the slot name from the current worktree path.

Call this when the agent has finished its assigned work:

  tolva agent done
  tolva agent done --dispatcher-url http://127.0.0.1:18081)";

constexpr const char* kOpenedPrLongHelp = R"(Records the PR number that this slot opened, so that follow-up /claude
comments on that PR are routed back to this slot rather than an arbitrary
free slot. Call this immediately after tea pr create or tolva pr create.

  tolva agent opened-pr 180
  tolva agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081)";

// One definition of the relay flags, added to each command that needs them.
void addRelayFlags(CLI::App* cmd, RelayFlags& f) {
  // The values land in f, the same object the run function later reads, so each command passes its
  // own RelayFlags.
  addRelayUrlFlag(cmd, f.relay);
  addRepoFlag(cmd, f.repo);
  // The returned option is not kept, so the run function sees 0 both for a missing --issue and for
  // --issue 0.
  addIntFlag(cmd, "issue", f.issue,
             "issue or PR number to watch (mutually exclusive with --branch/--all)");
  addStringFlag(cmd, "branch", f.branch,
                "branch to watch for CI events (mutually exclusive with --issue/--all)");
  addSwitch(cmd, "all", f.all, "wildcard: receive all repo events regardless of branch or issue");
  addStringFlag(cmd, "url", f.url,
                "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

// Returns the option so that wakeup can ask whether --slot was typed; the slot report commands
// ignore it.
CLI::Option* addSlotFlag(CLI::App* cmd, std::string& slot) {
  return addStringFlag(cmd, "slot", slot, "slot name (default: auto-detected from worktree path)");
}

// Takes the base struct, so opened-pr can pass its derived OpenedPrOptions and share both flags
// with done.
void addSlotReportFlags(CLI::App* cmd, SlotReportOptions& o) {
  addSlotFlag(cmd, o.slot);
  addStringFlag(cmd, "dispatcher-url", o.dispatcherUrl, "dispatcher base URL");
}

}  // namespace

// Must run before the root parses the command line, since the agent commands are unknown until
// then. The world is only captured here, not used.
void attachAgentCommands(CLI::App& root, World& world) {
  CLI::App* agent =
      addGroup(root, {"agent", "Agent session utilities (relay registration, wakeup listener)", ""});

  auto [wakeup, w] = addLeaf<WakeupOptions>(
      *agent,
      {"wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit",
       kWakeupLongHelp},
      ArgRule::kAny);
  addRelayFlags(wakeup, w.relayFlags);
  // The options for port, slot and log file are kept because a field's value cannot show whether
  // its flag was given: --port 19999 leaves the same number as no flag at all.
  CLI::Option* port = addIntFlag(
      wakeup, "port", w.port,
      "local port for the wakeup listener (default: auto-detected from worktree path)");
  CLI::Option* slot = addSlotFlag(wakeup, w.slot);
  CLI::Option* logFile = addStringFlag(
      wakeup, "log-file", w.logFile,
      "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  addStringFlag(wakeup, "dispatcher-url", w.dispatcherUrl,
                "dispatcher base URL for slot-free notification on exit");
  addStringFlag(wakeup, "events", w.events,
                "comma-separated event types to emit as WAKEUP lines (default: all); e.g. "
                "dispatch,action_run");
  addAllowFromFlag(wakeup, w.allowFrom, HelpCase::kLower);
  addAllowHostFlag(wakeup, w.allowHosts, HelpCase::kLower);
  addInsecureAcceptUnsignedFlag(wakeup, w.insecureAcceptUnsigned, HelpCase::kLower, "messages");
  // The three Given fields must be set before runWakeup, which takes the options as const. The
  // option pointers are copied into the lambda because the local variables are gone when it runs.
  // Writing &w = w gives the lambda a reference under a name of its own, as C++17 does not let it
  // capture a structured binding directly.
  setAction(wakeup, [&world, &w = w, port, slot, logFile] {
    w.portGiven = port->count() > 0;
    w.slotGiven = slot->count() > 0;
    w.logFileGiven = logFile->count() > 0;
    return runWakeup(w, world);
  });

  auto [reg, regFlags] = addLeaf<RelayFlags>(
      *agent, {"register", "Register a wakeup URL with the relay (one-shot)", ""}, ArgRule::kAny);
  addRelayFlags(reg, regFlags);
  setAction(reg, [&world, &f = regFlags] { return runRegister(f, world); });

  // Has its own RelayFlags rather than sharing the one of register, so the two commands never see
  // each other's values or defaults.
  auto [dereg, deregFlags] = addLeaf<RelayFlags>(
      *agent, {"deregister", "Deregister a wakeup URL from the relay (one-shot)", ""}, ArgRule::kAny);
  addRelayFlags(dereg, deregFlags);
  setAction(dereg, [&world, &f = deregFlags] { return runDeregister(f, world); });

  // SlotInfoOptions is empty; it lets this command follow the same leaf and action pattern as the
  // others.
  auto [slotInfo, info] = addLeaf<SlotInfoOptions>(
      *agent,
      {"slot-info", "Print the slot name and wakeup listener port for the current worktree",
       kSlotInfoLongHelp},
      ArgRule::kAny);
  setAction(slotInfo, [&world, &i = info] { return runSlotInfo(i, world); });

  auto [done, d] = addLeaf<SlotReportOptions>(
      *agent, {"done", "Signal the dispatcher that this slot has finished its assigned work", kDoneLongHelp},
      ArgRule::kAny);
  addSlotReportFlags(done, d);
  setAction(done, [&world, &d = d] { return runDone(d, world); });

  // Exactly one argument is required, so a missing or second PR number is a usage error and
  // runOpenedPr need not check the count.
  auto [openedPr, p] = addLeaf<OpenedPrOptions>(
      *agent, {"opened-pr <pr>", "Tell the dispatcher which PR this slot just opened", kOpenedPrLongHelp},
      ArgRule::kExactly1);
  addSlotReportFlags(openedPr, p);
  setAction(openedPr, [&world, &p = p] { return runOpenedPr(p, world); });
}

}  // namespace tolva::agent
