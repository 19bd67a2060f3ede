/*
 * Defines the command line of `tolva doctor` and turns the check results into output and an exit
 * status. attachDoctorCommand binds the flags to a DoctorOptions and registers an action, which
 * hands the options to runDoctor once the command is run. The report goes to world.out and the
 * failure count to world.err, so the JSON document is not mixed with other text.
 */
#include "doctor/doctor_commands.h"

#include <unistd.h>

#include <fmt/format.h>

#include <iostream>

#include "cli/command.h"
#include "cli/deployment_flags.h"
#include "cli/flags.h"
#include "clients/forge_address.h"
#include "doctor/checks.h"
#include "doctor/report.h"

namespace tolva::doctor {
namespace {

constexpr const char* kDoctorLongHelp = R"(Checks the set-up of this workstation in the order a /claude request travels,
one line each: the Forgejo token and where it comes from, the workstation
secret, Forgejo and the repository, the relay (whether registering needs a
token, the last webhook from Forgejo), the dispatcher (whether the relay signs
its deliveries, whether it takes unsigned ones, events the relay holds for this
workstation, requests that came only through the catch-up from Forgejo), each
slot's wakeup listener, the slot worktree it runs in (when it does) and the
dispatcher's state file. A failed check (✗) comes with its fix, and so does a
warning (!); a check that cannot apply here is skipped with the reason. The
token and the secret are never shown.

Exits 0 only when no check failed (warnings do not fail); --json prints one
JSON document.)";

Status runDoctor(const DoctorOptions& opts, World& world) {
  std::vector<CheckResult> checks = runChecks(opts, world);
  if (opts.json) {
    *world.out << formatReportJson(checks);
  } else {
    // Comparing the stream with std::cout matters because isatty looks at the process's own
    // stdout: a World that writes elsewhere would otherwise get escape codes whenever a terminal
    // is attached. Any non-empty NO_COLOR also turns colour off.
    const bool colour = world.out == &std::cout && ::isatty(STDOUT_FILENO) == 1 && world.env("NO_COLOR").empty();
    *world.out << formatReport(checks, colour);
  }
  // Flushed before the error line is written, so that the summary follows the report on a
  // terminal.
  world.out->flush();
  std::size_t failures = 0;
  for (const CheckResult& c : checks) failures += c.outcome == Outcome::kFail ? 1 : 0;
  if (failures == 0) return ok();
  *world.err << fmt::format("doctor: {} of {} checks failed\n", failures, checks.size()) << std::flush;
  return failReported();
}

}  // namespace

void attachDoctorCommand(CLI::App& root, World& world) {
  auto [cmd, o] = addLeaf<DoctorOptions>(
      root, {"doctor", "Check this workstation's set-up: token, Forgejo, relay, dispatcher, slots", kDoctorLongHelp},
      ArgRule::kAny);
  addForgejoUrlFlag(cmd, o.forgejoUrl);
  addRelayUrlFlag(cmd, o.relay);
  addStringFlag(cmd, "dispatcher-url", o.dispatcherUrl, "Dispatcher base URL");
  addStringFlag(cmd, "state-file", o.stateFile, "The dispatcher's state file");
  addRepoFlag(cmd, o.repo, "Forgejo repo");
  addSwitch(cmd, "json", o.json, "Print one JSON document");
  // The options are captured by reference because the flags fill them in after this function has
  // returned; a copy made here would hold only the defaults.
  setAction(cmd, [&world, &o = o] { return runDoctor(o, world); });
}

}  // namespace tolva::doctor
