// The dispatcher's route table.
#include "dispatcher/dispatcher.h"
#include "dispatcher/route_limits.h"

namespace tolva::dispatcher {
namespace {

template <class Part>
Handler handle(Part& part, ServerResponse (Part::*h)(ServerRequest&)) {
  return [&part, h](ServerRequest& r) { return (part.*h)(r); };
}

}  // namespace

std::vector<Route> Dispatcher::routes() {
  // Health: any method, 200, empty body.
  Handler healthz = [](ServerRequest&) { return ServerResponse::empty(); };
  return {
      {.path = "/wakeup",
       .methods = {"POST"},
       .bodyLimit = kMessageBodyLimit,
       .handler = handle(intake_, &Intake::handleWakeup),
       .quick = [this](ServerRequest& r, std::string_view body) { return intake_.answerWakeupAtOnce(r, body); },
       .help = "Forgejo events from the relay"},
      {.path = "/slot/free",
       .methods = {"POST"},
       .bodyLimit = kReportBodyLimit,
       .handler = handle(feedback_, &SlotFeedback::handleSlotFree),
       .help = "a slot reports that it is free"},
      {.path = "/slot/opened-pr",
       .methods = {"POST"},
       .bodyLimit = kReportBodyLimit,
       .handler = handle(feedback_, &SlotFeedback::handleSlotOpenedPr),
       .help = "a slot reports the pull request it opened"},
      {.path = "/slots",
       .methods = {"GET"},
       .bodyLimit = 0,
       .handler = handle(control_, &ControlApi::handleSlots),
       .help = "the slot table"},
      {.path = "/queue",
       .methods = {"GET"},
       .bodyLimit = 0,
       .handler = handle(control_, &ControlApi::handleQueue),
       .help = "the waiting requests"},
      {.path = "/broadcast",
       .methods = {"POST"},
       .bodyLimit = kMessageBodyLimit,
       .handler = handle(control_, &ControlApi::handleBroadcast),
       .help = "a message to every slot"},
      {.path = "/healthz", .bodyLimit = 0, .handler = healthz, .quick = alwaysAtOnce(healthz), .help = "health"},
  };
}

}  // namespace tolva::dispatcher
