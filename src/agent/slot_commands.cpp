// `agent done` and `agent opened-pr`: a slot's reports, run by its session.
#include <fmt/format.h>

#include <ostream>

#include "agent/agent_options.h"
#include "agent/slot_reports.h"
#include "clients/workstation_secret.h"
#include "support/integer_scan.h"
#include "support/quote.h"

namespace tolva::agent {

Status runDone(const SlotReportOptions& opts, World& world) {
  Result<std::string> slot = reportingSlot(opts.slot, world);
  if (!slot) return fail(slot.error());
  Result<std::string> secret = loadWorkstationSecret(world);
  if (!secret) return fail(secret.error());
  Status st = notifyDispatcherDone(*world.http, opts.dispatcherUrl, *slot, *secret);
  if (!st) return failWrap("notifying dispatcher", st.error());
  *world.out << fmt::format("slot {} marked free\n", *slot);
  return ok();
}

Status runOpenedPr(const OpenedPrOptions& opts, World& world) {
  const std::string& prArg = opts.args.at(0);
  // The slot comes first: a missing slot is reported even when the argument is bad too.
  Result<std::string> slot = reportingSlot(opts.slot, world);
  if (!slot) return fail(slot.error());
  std::optional<int64_t> pr = scanFreeFormatInteger(prArg);
  if (!pr || *pr <= 0) return fail(fmt::format("pr must be a positive integer, got {}", quote(prArg)));
  Result<std::string> secret = loadWorkstationSecret(world);
  if (!secret) return fail(secret.error());
  Status st = notifyOpenedPr(*world.http, opts.dispatcherUrl, *slot, *pr, *secret);
  if (!st) return st;
  *world.out << fmt::format("slot {} recorded opened PR #{}\n", *slot, *pr);
  return ok();
}

}  // namespace tolva::agent
