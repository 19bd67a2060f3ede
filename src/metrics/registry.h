// One service's metrics in Prometheus' text format: the families it registers
// at start, the replies of its HTTP server by route and status, and the
// GET /metrics route that serves them.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "support/http_server.h"

namespace tolva::metrics {

// The exposition format's media type.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

class RouteAnswers;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Families are registered once, at start; take each metric's reference
  // from them once too (Add with the same labels returns the same metric).
  // Names are used as given: counters end in "_total", times in "_seconds".
  prometheus::Family<prometheus::Counter>& counters(const std::string& name, const std::string& help);
  prometheus::Family<prometheus::Gauge>& gauges(const std::string& name, const std::string& help);
  prometheus::Family<prometheus::Histogram>& histograms(const std::string& name, const std::string& help);

  // The text exposition of everything registered.
  std::string text() const;

  // Counts every reply of `server` in tolva_http_requests_total by route
  // (the route's path; "other" for paths without one) and status.
  void countAnswers(HttpServer& server);
  // GET /metrics on `server` (other methods: 405). `refresh`, when set, runs
  // before each scrape, on a worker thread: the place to set gauges.
  void serve(HttpServer& server, std::function<void()> refresh = {});
  // The same route, for a service that guards it further before installing it.
  Route route(std::function<void()> refresh = {});

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* httpRequests_ = nullptr;
  std::deque<std::unique_ptr<RouteAnswers>> routes_;
};

// Latency buckets in seconds: 1 ms to 10 s.
prometheus::Histogram::BucketBoundaries latencyBuckets();

}  // namespace tolva::metrics
