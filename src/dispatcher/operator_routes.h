// The operator's routes of the dispatcher: the status page at GET / with its
// document at GET /status (for which `http` checks the listeners) and the
// metrics at GET /metrics, with every reply counted by route and status.
#pragma once

#include "dispatcher/dispatcher.h"
#include "metrics/dispatcher_metrics.h"
#include "metrics/registry.h"
#include "support/http_server.h"

namespace tolva::dispatcher {

void addOperatorRoutes(HttpServer& server, Dispatcher& dispatcher, metrics::Registry& registry,
                       metrics::DispatcherMetrics& counted, HttpClient& http);

}  // namespace tolva::dispatcher
