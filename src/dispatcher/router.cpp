// The dispatcher's route table.
#include "dispatcher/dispatcher.h"
#include "dispatcher/intake.h"
#include "dispatcher/route_limits.h"

namespace tolva::dispatcher {

std::vector<Route> Dispatcher::routes() {
  auto handle = [this](ServerResponse (Dispatcher::*h)(ServerRequest&)) -> Handler {
    return [this, h](ServerRequest& r) { return (this->*h)(r); };
  };
  // Health: any method, 200, empty body.
  Handler healthz = [](ServerRequest&) { return ServerResponse::empty(); };
  return {
      {.path = "/wakeup",
       .methods = {"POST"},
       .bodyLimit = kMessageBodyLimit,
       .handler = handle(&Dispatcher::handleWakeup),
       .quick = [this](ServerRequest& r, std::string_view body) { return answerWakeupAtOnce(r, body); },
       .help = "Forgejo events from the relay"},
      {.path = "/slot/free",
       .methods = {"POST"},
       .bodyLimit = kReportBodyLimit,
       .handler = handle(&Dispatcher::handleSlotFree),
       .help = "a slot reports that it is free"},
      {.path = "/slot/opened-pr",
       .methods = {"POST"},
       .bodyLimit = kReportBodyLimit,
       .handler = handle(&Dispatcher::handleSlotOpenedPr),
       .help = "a slot reports the pull request it opened"},
      {.path = "/slots",
       .methods = {"GET"},
       .bodyLimit = 0,
       .handler = handle(&Dispatcher::handleSlots),
       .help = "the slot table"},
      {.path = "/queue",
       .methods = {"GET"},
       .bodyLimit = 0,
       .handler = handle(&Dispatcher::handleQueue),
       .help = "the waiting requests"},
      {.path = "/catch-up",
       .methods = {"GET"},
       .bodyLimit = 0,
       .handler = handle(&Dispatcher::handleCatchUp),
       .help = "the catch-up from Forgejo: requests found that the relay did not deliver"},
      {.path = "/broadcast",
       .methods = {"POST"},
       .bodyLimit = kMessageBodyLimit,
       .handler = handle(&Dispatcher::handleBroadcast),
       .help = "a message to every slot"},
      {.path = "/healthz", .bodyLimit = 0, .handler = healthz, .quick = alwaysAtOnce(healthz), .help = "health"},
  };
}

}  // namespace tolva::dispatcher
