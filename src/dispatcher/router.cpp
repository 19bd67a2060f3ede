// The dispatcher's route table and each route's body limit.
#include "dispatcher/dispatcher.h"
#include "dispatcher/intake.h"
#include "dispatcher/route_limits.h"

namespace tolva::dispatcher {

std::map<std::string, Handler> Dispatcher::router() {
  return {
      {"/wakeup", [this](ServerRequest& r) { return handleWakeup(r); }},
      {"/slot/free", [this](ServerRequest& r) { return handleSlotFree(r); }},
      {"/slot/opened-pr", [this](ServerRequest& r) { return handleSlotOpenedPR(r); }},
      {"/slots", [this](ServerRequest& r) { return handleSlots(r); }},
      {"/queue", [this](ServerRequest& r) { return handleQueue(r); }},
      {"/broadcast", [this](ServerRequest& r) { return handleBroadcast(r); }},
      // Health: any method, 200, empty body.
      {"/healthz", [](ServerRequest&) { return ServerResponse::empty(); }},
  };
}

std::size_t routeBodyLimit(const std::string& path) {
  // Events and broadcast messages: the first 64 KiB are read, the rest is
  // left (a cut message is invalid JSON, 400). Slot reports are small; more
  // is answered 413. The other routes read no body.
  if (path == "/wakeup") return 65536;
  if (path == "/slot/free" || path == "/slot/opened-pr") return 16 * 1024;
  if (path == "/broadcast") return 65536;
  return 0;
}

QuickAnswer Dispatcher::quickAnswer(const std::string& path) {
  if (path == "/healthz") return alwaysAtOnce([](ServerRequest&) { return ServerResponse::empty(); });
  if (path == "/wakeup") {
    return [this](ServerRequest& r, std::string_view body) { return answerWakeupAtOnce(r, body); };
  }
  return {};
}

}  // namespace tolva::dispatcher
