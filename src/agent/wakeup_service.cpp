#include "agent/wakeup_service.h"

#include <fmt/format.h>

#include "support/json_writer.h"

namespace tolva::agent {

WakeupService::WakeupService(std::string slot, EventFilter filter, LineWriter writeLine, Warner warn,
                             PendingLimits limits)
    : slot_(std::move(slot)),
      filter_(std::move(filter)),
      writeLine_(std::move(writeLine)),
      warn_(std::move(warn)),
      pending_(limits) {}

ServerResponse WakeupService::handleWakeup(ServerRequest& req) {
  // One byte past the limit tells an oversized body from one of exactly the
  // limit. A read error is ignored: what was read counts as the body.
  Result<std::string> read = req.readAvailableBody(kMaxWakeupBody + 1);
  if (!read) return ServerResponse::error(413, "request body too large");
  std::string body = std::move(*read);
  if (body.size() > kMaxWakeupBody) return ServerResponse::error(413, "request body too large");

  bool write = filter_.admits(body);
  std::string line;
  if (write) line = "WAKEUP " + body + "\n";
  if (std::size_t dropped = pending_.append(std::move(body))) {
    warn_(fmt::format("warning: pending list full, dropped {} oldest message(s)\n", dropped));
  }
  if (write) writeLine_(line);
  return ServerResponse::empty();
}

ServerResponse WakeupService::handlePending(ServerRequest&) {
  return ServerResponse::json(pendingListJson(pending_.takeAll()));
}

ServerResponse WakeupService::handleHealthz(ServerRequest&) {
  if (slot_.empty()) return ServerResponse::empty();
  JsonWriter w;
  w.beginObject().key("slot").string(slot_).key("status").string("ok").endObject();
  return ServerResponse::json(w.take());
}

std::vector<Route> WakeupService::routes() {
  // /wakeup reads one byte past its own cut and answers 413 itself; the
  // others read no body. /pending and /healthz answer at once (the pending
  // list's lock is held only briefly); a message is written to standard
  // output, which may be a pipe that is slow to drain, so it goes to a worker.
  Handler pending = [this](ServerRequest& r) { return handlePending(r); };
  Handler healthz = [this](ServerRequest& r) { return handleHealthz(r); };
  return {
      {.path = "/wakeup",
       .methods = {"POST"},
       .bodyLimit = kMaxWakeupBody + 1,
       .handler = [this](ServerRequest& r) { return handleWakeup(r); },
       .help = "a message for the session: stored and written as a WAKEUP line"},
      {.path = "/pending",
       .methods = {"GET"},
       .bodyLimit = 0,
       .handler = pending,
       .quick = alwaysAtOnce(pending),
       .help = "the stored messages, handed over once"},
      {.path = "/healthz", .bodyLimit = 0, .handler = healthz, .quick = alwaysAtOnce(healthz), .help = "the slot's name"},
  };
}

}  // namespace tolva::agent
