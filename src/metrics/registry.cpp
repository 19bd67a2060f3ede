/*
 * Renders the metrics of one service as Prometheus text and counts the replies of its HTTP server.
 * countAnswers() hands the server a callback that makes one RouteAnswers per path; answered() then
 * finds or makes the counter of each reply's status. The callback and the scrape handler capture
 * this Registry, so it has to outlive their use.
 */
#include "metrics/registry.h"

#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <mutex>

namespace tolva::metrics {

// The counters of one route, one per status, made on a status' first reply;
// later replies find theirs without a lookup.
class RouteAnswers : public AnswerCounter {
 public:
  RouteAnswers(prometheus::Family<prometheus::Counter>& family, std::string route)
      : family_(family), route_(std::move(route)) {}

  void answered(int status) override {
    // The server writes a status outside 100..999 as 500.
    if (status < 100 || status > 999) status = 500;
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // counter. Two threads may both read null on a first reply; the second to lock gets the same
    // counter from Add and stores it again.
    prometheus::Counter* counter = byStatus_[status].load(std::memory_order_acquire);
    if (counter == nullptr) {
      std::lock_guard lock(mu_);
      counter = &family_.Add({{"route", route_}, {"status", std::to_string(status)}});
      byStatus_[status].store(counter, std::memory_order_release);
    }
    counter->Increment();
  }

 private:
  prometheus::Family<prometheus::Counter>& family_;
  std::string route_;
  std::mutex mu_;
  // Indexed by the status itself, 404 at slot 404; answered() keeps the index below 1000. The
  // family owns the counters.
  std::array<std::atomic<prometheus::Counter*>, 1000> byStatus_{};
};

Registry::Registry() : registry_(std::make_shared<prometheus::Registry>()) {}

Registry::~Registry() = default;

prometheus::Family<prometheus::Counter>& Registry::counters(const std::string& name, const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(*registry_);
}

prometheus::Family<prometheus::Gauge>& Registry::gauges(const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(*registry_);
}

prometheus::Family<prometheus::Histogram>& Registry::histograms(const std::string& name,
                                                               const std::string& help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(*registry_);
}

std::string Registry::text() const { return prometheus::TextSerializer{}.Serialize(registry_->Collect()); }

void Registry::countAnswers(HttpServer& server) {
  // Several servers share one family, so it is registered on the first call only.
  if (httpRequests_ == nullptr) {
    httpRequests_ = &counters("tolva_http_requests_total", "HTTP requests answered, by route and status.");
  }
  // Only configured paths become labels: a client's path never does.
  server.countAnswers([this](const std::string& path) -> AnswerCounter* {
    // The deque holds pointers, so a RouteAnswers handed out earlier stays in place as more routes
    // are added.
    routes_.push_back(std::make_unique<RouteAnswers>(*httpRequests_, path.empty() ? "other" : path));
    return routes_.back().get();
  });
}

Route Registry::route(std::function<void()> refresh) {
  return {.path = "/metrics",
          .methods = {"GET"},
          .bodyLimit = 0,
          .handler =
              [this, refresh = std::move(refresh)](ServerRequest&) {
                // Runs before text(), so gauges set here appear in this same reply.
                if (refresh) refresh();
                ServerResponse r;
                r.headers = {{"Content-Type", kTextContentType}};
                r.body = text();
                return r;
              }};
}

void Registry::serve(HttpServer& server, std::function<void()> refresh) { server.route(route(std::move(refresh))); }

prometheus::Histogram::BucketBoundaries latencyBuckets() {
  // Upper bounds, in ascending order: 0.03 s counts towards 0.05 and the larger ones, 12 s only
  // towards the implicit +Inf bucket.
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace tolva::metrics
