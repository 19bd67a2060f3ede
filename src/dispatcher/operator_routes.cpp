/*
 * Adds the operator's pages to a server and ties two gauges to the dispatcher. The gauge callback
 * holds references to the dispatcher and the metrics, so both must stay alive while the server can
 * be scraped.
 */
#include "dispatcher/operator_routes.h"

#include "dispatcher/status_page.h"

namespace tolva::dispatcher {

void addOperatorRoutes(HttpServer& server, Dispatcher& dispatcher, metrics::Registry& registry,
                       metrics::DispatcherMetrics& counted) {
  server.route({.path = "/",
                .methods = {"GET"},
                .bodyLimit = 0,
                .handler = handleStatusPage,
                .quick = alwaysAtOnce(handleStatusPage),
                .help = "the status page: slots and queue"});
  // The gauges are read at each scrape, under the dispatcher's lock like /slots.
  registry.serve(server, [&dispatcher, &counted] {
    // Slots and queue come from separate snapshots, so the two gauges may describe slightly
    // different moments.
    std::size_t busy = 0;
    for (const auto& [name, state] : dispatcher.slotsSnapshot()) busy += state.status == "busy" ? 1 : 0;
    counted.setSlotsBusy(busy);
    counted.setQueueLength(dispatcher.queueSnapshot().size());
  });
  registry.countAnswers(server);
}

}  // namespace tolva::dispatcher
