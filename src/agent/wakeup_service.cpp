#include "agent/wakeup_service.h"

#include <fmt/format.h>

#include "support/json_writer.h"
#include "support/utf8.h"

namespace tolva::agent {

std::string wakeupLine(std::string_view body) {
  std::string line;
  line.reserve(8 + body.size());
  line += "WAKEUP ";
  if (!appendCompactJson(line, body)) {
    for (std::size_t i = 0; i < body.size();) {
      const auto c = static_cast<unsigned char>(body[i]);
      if (c >= 0x20 && c < 0x7F) {
        line += static_cast<char>(c);
        ++i;
      } else if (c == '\n' || c == '\r' || c == '\t') {
        line += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
        ++i;
      } else if (c < 0x80) {
        line += fmt::format("\\x{:02x}", c);
        ++i;
      } else if (const utf8::Rune r = utf8::decode(body.substr(i)); r.width == 0) {
        line += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        if (r.value <= 0x9F) {
          line += fmt::format("\\u{:04x}", r.value);
        } else {
          line.append(body.substr(i, r.width));
        }
        i += r.width;
      }
    }
  }
  line += '\n';
  return line;
}

namespace {

std::string droppedWarning(std::size_t dropped) {
  return fmt::format("warning: pending list full, dropped {} oldest message(s)\n", dropped);
}

}  // namespace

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
  if (read->size() > kMaxWakeupBody) return ServerResponse::error(413, "request body too large");
  return *receive(std::move(*read), /*mayWait=*/true);
}

std::optional<ServerResponse> WakeupService::answerWakeupAtOnce(ServerRequest&, std::string_view body) {
  if (body.size() > kMaxWakeupBody) return ServerResponse::error(413, "request body too large");
  return receive(std::string(body), /*mayWait=*/false);
}

std::optional<ServerResponse> WakeupService::receive(std::string body, bool mayWait) {
  // The line is queued before the body is stored, so that a line that must
  // wait leaves nothing behind for the worker that takes the request over.
  if (filter_.admits(body)) {
    std::string line = wakeupLine(body);
    if (!writeLine_(line, mayWait)) return std::nullopt;
  }
  if (std::size_t dropped = pending_.append(std::move(body))) warnDropped(dropped);
  return ServerResponse::empty();
}

void WakeupService::warnDropped(std::size_t dropped) {
  std::size_t report = 0;
  {
    std::lock_guard lock(dropsMu_);
    unwarnedDrops_ += dropped;
    const auto now = std::chrono::steady_clock::now();
    if (lastDropWarning_ == std::chrono::steady_clock::time_point{} ||
        now - lastDropWarning_ >= std::chrono::seconds(1)) {
      report = std::exchange(unwarnedDrops_, 0);
      lastDropWarning_ = now;
    }
  }
  if (report > 0) warn_(droppedWarning(report));
}

WakeupService::~WakeupService() {
  if (unwarnedDrops_ > 0) warn_(droppedWarning(unwarnedDrops_));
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
  // others read no body. Every route answers at once (the pending list's lock
  // is held only briefly, and WAKEUP lines go to their writer's queue); a
  // message whose line must wait for room in that queue goes to a worker.
  Handler pending = [this](ServerRequest& r) { return handlePending(r); };
  Handler healthz = [this](ServerRequest& r) { return handleHealthz(r); };
  return {
      {.path = "/wakeup",
       .methods = {"POST"},
       .bodyLimit = kMaxWakeupBody + 1,
       .handler = [this](ServerRequest& r) { return handleWakeup(r); },
       .quick = [this](ServerRequest& r, std::string_view body) { return answerWakeupAtOnce(r, body); }},
      {.path = "/pending",
       .methods = {"GET"},
       .bodyLimit = 0,
       .handler = pending,
       .quick = alwaysAtOnce(pending)},
      {.path = "/healthz", .bodyLimit = 0, .handler = healthz, .quick = alwaysAtOnce(healthz)},
  };
}

}  // namespace tolva::agent
