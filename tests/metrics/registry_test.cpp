// A service's metrics: every reply counted by route and status whatever
// answered it (handler, quick answer, the server's own 404 and 413), the
// dispatcher's counters only while its metrics are live, and labels that a
// sender cannot choose.
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <future>

#include "fakes/metrics_scrape.h"
#include "metrics/dispatcher_metrics.h"
#include "support/http_client.h"

namespace tolva::metrics {
namespace {

using namespace std::chrono_literals;
using tolva::testing::sampleValue;

// Sends real requests over loopback and then compares the counters with what was sent. The server
// needs a thread of its own because serve() does not return until the server is closed.
TEST(HttpAnswers, EveryReplyIsCountedByRouteAndStatus) {
  Registry registry;
  HttpServer server;
  Handler ok = [](ServerRequest& r) {
    (void)r.readBody();
    return ServerResponse::empty();
  };
  // The limit of 16 bytes lets "{}" through, while the body of 100 characters further down is
  // answered with 413 and still counts under this route.
  server.route({.path = "/work", .methods = {"POST"}, .bodyLimit = 16, .handler = ok});
  // Counting set up between routes: the earlier and the later are counted.
  registry.countAnswers(server);
  server.route({.path = "/quick", .methods = {"POST"}, .bodyLimit = 16, .handler = ok, .quick = alwaysAtOnce(ok)});
  registry.serve(server);
  // Port 0 lets the system choose a free port, so parallel test runs do not collide; server.port()
  // then tells the client which one it was.
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  auto served = std::async(std::launch::async, [&] { return server.serve(); });

  CurlHttpClient http;
  auto send = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest req{method, "http://127.0.0.1:" + std::to_string(server.port()) + path, {}, body, 5s};
    Result<HttpResponse> r = http.send(req);
    // A request that gets no reply at all becomes -1, which matches no expected status and so
    // fails the comparison.
    return r ? r->status : -1;
  };
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/work", "{}", 200},         {"POST", "/work", "{}", 200},
      {"GET", "/work", "", 405},            {"POST", "/quick", "{}", 200},
      {"POST", "/work", std::string(100, 'x'), 413},
      {"GET", "/nowhere", "", 404},         {"GET", "/../etc/passwd", "", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.method, c.path, c.body), c.status) << c.path;
  ASSERT_EQ(send("GET", "/metrics"), 200);  // counted once its reply is written
  const std::string text = registry.text();
  // Closing has to come before the wait, as serve() would otherwise keep running and the wait
  // would not end.
  server.close();
  served.wait();

  // The four requests to /work split by status into 2, 1 and 1. The two paths without a route,
  // /nowhere and /../etc/passwd, share the label "other", hence 2. The scrape itself shows up as 1
  // because the text is read after its reply.
  struct Want {
    std::string series;
    double value;
  } wants[] = {
      {R"(tolva_http_requests_total{route="/work",status="200"})", 2},
      {R"(tolva_http_requests_total{route="/work",status="405"})", 1},
      {R"(tolva_http_requests_total{route="/work",status="413"})", 1},
      {R"(tolva_http_requests_total{route="/quick",status="200"})", 1},
      {R"(tolva_http_requests_total{route="other",status="404"})", 2},
      {R"(tolva_http_requests_total{route="/metrics",status="200"})", 1},
  };
  for (const Want& w : wants) EXPECT_EQ(sampleValue(text, w.series), w.value) << w.series << "\n" << text;
  EXPECT_EQ(text.find("/nowhere"), std::string::npos) << "a client's path never becomes a label";
}

TEST(DispatcherCounting, CountsOnlyWhileLiveWithFixedLabels) {
  // Nothing is live: the calls do nothing (one-shot commands, other tests).
  countEvent("issue_comment");
  // This call comes before anything is live, which is why the outcome "assigned" is expected to
  // stay at 0.
  countClaude(Claude::kAssigned);

  Registry registry;
  {
    // The inner scope sets how long counting is on. The registry is declared outside it, so the
    // values can still be read once this object is gone.
    DispatcherMetrics live(registry);
    countEvent("issue_comment");
    countEvent("push");
    // Event types come from the sender. Quotes and a line break in one could forge extra lines in
    // the metrics text, so an unknown type is counted as "other". Together with "push" that makes
    // 2.
    countEvent("{\"injected\"}\n# HELP");
    countClaude(Claude::kPrFollowUp);
    countFailure(Failure::kSaveFailed);
    countHandOver();
    // 0.004 s lies between the bounds 0.0025 and 0.005. Buckets are cumulative, counting
    // observations up to their bound, so the 0.005 bucket holds 1 and the 0.0025 bucket 0.
    observeDispatchSeconds(0.004);
    live.setQueueLength(3);
  }
  // If this call were counted, pr_follow_up would read 2 instead of the expected 1.
  countClaude(Claude::kPrFollowUp);  // after it is gone: not counted, no crash
  const std::string text = registry.text();
  struct Want {
    std::string series;
    double value;
  } wants[] = {
      {R"(tolva_events_total{type="issue_comment"})", 1},
      {R"(tolva_events_total{type="other"})", 2},
      {R"(tolva_claude_requests_total{outcome="pr_follow_up"})", 1},
      {R"(tolva_claude_requests_total{outcome="assigned"})", 0},
      {R"(tolva_failures_total{kind="save_failed"})", 1},
      {R"(tolva_failures_total{kind="slot_unreachable"})", 0},
      {"tolva_queue_handovers_total", 1},
      {"tolva_queue_length", 3},
      {"tolva_dispatch_latency_seconds_count", 1},
      {R"(tolva_dispatch_latency_seconds_bucket{le="0.005"})", 1},
      {R"(tolva_dispatch_latency_seconds_bucket{le="0.0025"})", 0},
  };
  for (const Want& w : wants) EXPECT_EQ(sampleValue(text, w.series), w.value) << w.series << "\n" << text;
  EXPECT_EQ(text.find("injected"), std::string::npos);
}

}  // namespace
}  // namespace tolva::metrics
