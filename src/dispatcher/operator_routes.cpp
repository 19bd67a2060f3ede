#include "dispatcher/operator_routes.h"

#include "dispatcher/status_command.h"
#include "dispatcher/status_page.h"

namespace tolva::dispatcher {

void addOperatorRoutes(HttpServer& server, Dispatcher& dispatcher, metrics::Registry& registry,
                       metrics::DispatcherMetrics& counted, HttpClient& http) {
  // The page checks each listener as `dispatcher status` does, and shows the
  // catch-up count once the dispatcher has that counter.
  for (Route& route : statusPageRoutes(StatusSources{
           .view = [&dispatcher] { return dispatcherView(dispatcher); },
           .checkListeners = [&http](std::vector<SlotRow>& slots) { checkListeners(http, slots); },
           .caughtUp = [&registry] { return sampleValue(registry.text(), "tolva_dispatcher_caught_up_total"); },
       })) {
    server.route(std::move(route));
  }
  // The gauges are read at each scrape, under the dispatcher's lock like /slots.
  registry.serve(server, [&dispatcher, &counted] {
    std::size_t busy = 0;
    for (const auto& [name, state] : dispatcher.slotsSnapshot()) busy += state.status == "busy" ? 1 : 0;
    counted.setSlotsBusy(busy);
    counted.setQueueLength(dispatcher.queueSnapshot().size());
  });
  registry.countAnswers(server);
}

}  // namespace tolva::dispatcher
