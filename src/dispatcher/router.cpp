// Every route of the dispatcher service, in one list.
#include "dispatcher/dispatcher.h"
#include "dispatcher/route_limits.h"
#include "dispatcher/status_command.h"
#include "dispatcher/status_page.h"

namespace tolva::dispatcher {
namespace {

template <class Part>
Handler handle(Part& part, ServerResponse (Part::*h)(ServerRequest&)) {
  return [&part, h](ServerRequest& r) { return (part.*h)(r); };
}

}  // namespace

std::vector<Route> Dispatcher::routes(const OperatorMetrics* metrics) {
  // Health: any method, 200, empty body.
  Handler healthz = [](ServerRequest&) { return ServerResponse::empty(); };
  std::vector<Route> routes = {
      {.path = "/wakeup",
       .methods = {"POST"},
       .bodyLimit = kMessageBodyLimit,
       .handler = handle(intake_, &Intake::handleWakeup),
       .quick = [this](ServerRequest& r, std::string_view body) { return intake_.answerWakeupAtOnce(r, body); }},
      {.path = "/slot/free",
       .methods = {"POST"},
       .bodyLimit = kReportBodyLimit,
       .handler = handle(feedback_, &SlotFeedback::handleSlotFree)},
      {.path = "/slot/opened-pr",
       .methods = {"POST"},
       .bodyLimit = kReportBodyLimit,
       .handler = handle(feedback_, &SlotFeedback::handleSlotOpenedPr)},
      {.path = "/slots", .methods = {"GET"}, .bodyLimit = 0, .handler = handle(control_, &ControlApi::handleSlots)},
      {.path = "/queue", .methods = {"GET"}, .bodyLimit = 0, .handler = handle(control_, &ControlApi::handleQueue)},
      {.path = "/catch-up",
       .methods = {"GET"},
       .bodyLimit = 0,
       .handler = [this](ServerRequest& r) { return handleCatchUp(r); }},
      {.path = "/broadcast",
       .methods = {"POST"},
       .bodyLimit = kMessageBodyLimit,
       .handler = handle(control_, &ControlApi::handleBroadcast)},
      {.path = "/healthz", .bodyLimit = 0, .handler = healthz, .quick = alwaysAtOnce(healthz)},
  };
  if (!metrics) {
    // The status page alone, without its document's sources.
    routes.push_back({.path = "/",
                      .methods = {"GET"},
                      .bodyLimit = 0,
                      .handler = handleStatusPage,
                      .quick = alwaysAtOnce(handleStatusPage)});
  } else {
    // The operator's status page (GET /) and its document (GET /status): the
    // page checks each listener as `dispatcher status` does, and shows the
    // catch-up count once the dispatcher has that counter.
    for (Route& route : statusPageRoutes(StatusSources{
             .view = [this] { return dispatcherView(*this); },
             .checkListeners = [&http = metrics->listenerHttp](std::vector<SlotRow>& slots) { checkListeners(http, slots); },
             .caughtUp = [&registry = metrics->registry] {
               return sampleValue(registry.text(), "tolva_dispatcher_caught_up_total");
             },
         })) {
      routes.push_back(std::move(route));
    }
    // The gauges are read at each scrape, under the lock like /slots.
    routes.push_back(metrics->registry.route([this, &counted = metrics->counted] {
      std::size_t busy = 0;
      for (const auto& [name, state] : slotsSnapshot()) busy += state.status == kStatusBusy ? 1 : 0;
      counted.setSlotsBusy(busy);
      counted.setQueueLength(queueSnapshot().size());
    }));
  }
  return routes;
}

}  // namespace tolva::dispatcher
