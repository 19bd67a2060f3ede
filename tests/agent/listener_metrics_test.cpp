// The wakeup listener's GET /metrics: its replies by route and status, in a
// form promtool accepts.
#include <gtest/gtest.h>
#include <signal.h>

#include "fakes/signed_post.h"
#include "fakes/metrics_scrape.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"

namespace tolva::agent {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

// Exactly one signed POST to /wakeup and one to /metrics are sent before the scrape, so each of
// the two series checked must read 1. The /healthz polls vary in number from run to run, which
// does no harm because no /healthz sample is compared.
TEST(ListenerMetrics, CountsRepliesByRouteAndStatus) {
  const uint16_t port = tolva::testing::freePort();
  tolva::testing::RecordingServer relay;
  const std::string cwd = tolva::testing::makeTempDir("tolva-listener-metrics");
  tolva::testing::RemoveOnExit cleanup{cwd};
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  BackgroundChild child(ChildOptions{.args = {"agent", "wakeup", "--all", "--port", std::to_string(port), "--relay",
                                              relay.baseUrl(), "--url", base + "/wakeup"},
                                     .cwd = cwd});
  ASSERT_TRUE(child.waitForErr("wakeup listener ready on :" + std::to_string(port) + "\n")) << child.err();
  CurlHttpClient http;
  // A failed transfer comes back as a default HttpResponse instead of an error, so the polling
  // loop below can simply go on while nothing answers yet. For a POST the body and headers are in
  // place before `sign` runs, because the signature covers the body.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest req{method, base + path, {}, body, 5s};
    if (method == "POST") {
      req.headers = {{"Content-Type", "application/json"}};
      tolva::testing::sign(req);
    }
    Result<HttpResponse> r = http.send(req);
    return r ? *r : HttpResponse{};
  };
  // Up to 200 tries, 20 ms apart, so about four seconds plus the time of the requests. Running out
  // of tries is not reported here; the next assertion fails instead.
  for (int i = 0; i < 200 && send("GET", "/healthz").status != 200; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(send("POST", "/wakeup", R"({"event":"x"})").status, 200);
  // /metrics answers GET only. The refused POST must still be counted, under its own status label.
  ASSERT_EQ(send("POST", "/metrics").status, 405);
  HttpResponse scrape = send("GET", "/metrics");
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(sampleValue(scrape.body, R"(tolva_http_requests_total{route="/wakeup",status="200"})"), 1)
      << scrape.body;
  EXPECT_EQ(sampleValue(scrape.body, R"(tolva_http_requests_total{route="/metrics",status="405"})"), 1)
      << scrape.body;
  tolva::testing::PromtoolVerdict verdict = tolva::testing::promtoolCheck(scrape.body);
  // The exit code counts only when no reason for skipping was given, so the other checks still
  // decide the test where promtool did not run.
  if (verdict.skipped.empty()) {
    EXPECT_EQ(verdict.exitCode, 0) << verdict.output;
  }
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
}

}  // namespace
}  // namespace tolva::agent
