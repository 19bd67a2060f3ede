// The operator's routes of a running dispatcher: GET /metrics (valid for
// promtool, counting what a /claude request does) and the status page at
// GET /, each refusing other methods.
#include <gtest/gtest.h>
#include <signal.h>

#include "fakes/signed_post.h"
#include "dispatcher_harness.h"
#include "fakes/dispatcher_process.h"
#include "fakes/metrics_scrape.h"
#include "support/http_client.h"
#include "support/lan_address.h"

namespace tolva::dispatcher::testing {
namespace {

using namespace tolva::testing;
// The scrape reader of the tests, not the status page's reader of counters.
using tolva::testing::sampleValue;

// Each test gets a dispatcher process of its own, so counters start afresh and do not depend on
// the order of the tests.
class OperatorRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but GoogleTest still calls TearDown, which therefore
    // has to cope with a child that was not started.
    if (auto ip = lanIp(); !ip) GTEST_SKIP() << "no LAN address: " << ip.error().message();
    port_ = tolva::testing::freePort();
    child_ = std::make_unique<BackgroundChild>(tolva::testing::dispatcherRun(
        {.relay = relay_.baseUrl(), .forgejoUrl = forgejo_.baseUrl(), .port = port_, .slots = {"slot-1=" + slot_.url()}}));
    ASSERT_TRUE(tolva::testing::waitUntilServing(*child_, port_)) << child_->err();
  }

  void TearDown() override {
    if (!child_) return;
    // Ending on SIGTERM with status 0 is thus checked after each test that started a child, with
    // the child's error output shown if it fails.
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait(), 0) << child_->err();
  }

  // A failed exchange is returned as a default response, so callers notice it through the status
  // they compare. The content type is set only when there is a body, and signing comes last, once
  // the request is complete.
  HttpResponse send(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest req{method, "http://127.0.0.1:" + std::to_string(port_) + path, {}, body, 10s};
    if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    tolva::testing::signForDispatcher(req, static_cast<uint16_t>(port_));
    Result<HttpResponse> r = http_.send(req);
    return r ? *r : HttpResponse{};
  }

  // Each call is itself a request to /metrics and raises that route's counter, so adding a scrape
  // between two others changes the differences measured.
  std::string metrics() {
    HttpResponse r = send("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }

  int port_ = 0;
  FakeSlot slot_{"slot-1"};
  tolva::testing::RegisteringRelay relay_;
  tolva::testing::AcceptingForgejo forgejo_;
  CurlHttpClient http_;
  // Declared last, so it is destroyed first, while the fakes that the process talks to still
  // exist.
  std::unique_ptr<BackgroundChild> child_;
};

TEST_F(OperatorRoutes, MetricsCountWhatAClaudeRequestDid) {
  const std::string before = metrics();
  auto value = [](const std::string& text, const std::string& series) {
    // An absent series reads as -1. The comparisons with 0 below therefore also require the series
    // to be present before any request was made.
    return sampleValue(text, series).value_or(-1);
  };
  EXPECT_EQ(value(before, R"(tolva_claude_requests_total{outcome="assigned"})"), 0);
  EXPECT_EQ(value(before, "tolva_slots_busy"), 0);

  const std::string event = R"({"event":"issue_comment","repo":"owner/name","issue":7,"user":"alice",)"
                            R"("comment":"/claude fix the login redirect"})";
  ASSERT_EQ(send("POST", "/wakeup", event).status, 200);
  // An event that asks for nothing is still answered with 200. Together with the comment above,
  // this makes the 2 expected for /wakeup.
  ASSERT_EQ(send("POST", "/wakeup", R"({"event":"push","repo":"owner/name"})").status, 200);
  ASSERT_EQ(send("GET", "/no-such-route").status, 404);
  const std::string after = metrics();

  struct Delta {
    std::string series;
    double change;
  } deltas[] = {
      {R"(tolva_claude_requests_total{outcome="assigned"})", 1},
      {R"(tolva_claude_requests_total{outcome="queued"})", 0},
      {R"(tolva_events_total{type="issue_comment"})", 1},
      {R"(tolva_events_total{type="other"})", 1},  // "push": no label of the sender's choosing
      {R"(tolva_http_requests_total{route="/wakeup",status="200"})", 2},
      {R"(tolva_http_requests_total{route="other",status="404"})", 1},
      {R"(tolva_http_requests_total{route="/metrics",status="200"})", 1},  // the first scrape
      {"tolva_dispatch_latency_seconds_count", 1},
      {"tolva_forgejo_comment_latency_seconds_count", 1},
      {R"(tolva_failures_total{kind="slot_unreachable"})", 0},
  };
  for (const Delta& d : deltas) {
    // A series absent from the first scrape counts as 0 there, so one that appears with 1 gives 1
    // - 0 = 1. The later value is not raised in this way: a series still absent gives -1 and fails
    // even where a change of 0 is expected.
    EXPECT_EQ(value(after, d.series) - std::max(0.0, value(before, d.series)), d.change) << d.series << "\n" << after;
  }
  EXPECT_EQ(value(after, "tolva_slots_busy"), 1);
  EXPECT_EQ(value(after, "tolva_queue_length"), 0);
  // Asked without the -1 default, to tell an absent series from one at zero. Using the sender's
  // event name as a label would let each new name add a series.
  EXPECT_EQ(sampleValue(after, R"(tolva_events_total{type="push"})"), std::nullopt);

  tolva::testing::PromtoolVerdict verdict = tolva::testing::promtoolCheck(after);
  // The skip stands at the end, so that a machine without a usable promtool still runs the checks
  // above.
  if (!verdict.skipped.empty()) GTEST_SKIP() << verdict.skipped;
  EXPECT_EQ(verdict.exitCode, 0) << verdict.output << "\n" << after;
}

TEST_F(OperatorRoutes, PageAndMetricsAnswerGetOnly) {
  HttpResponse page = send("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  // Only the page's own script and style may run; nothing is loaded from elsewhere.
  const std::string policy = page.header("Content-Security-Policy");
  // Only the start of the policy is compared, so the hash may change with the page's script. With
  // 'none' as the default, kinds of content not listed are blocked, while connect-src 'self' lets
  // the script fetch from the dispatcher.
  EXPECT_TRUE(policy.starts_with("default-src 'none'; connect-src 'self'; script-src 'sha256-")) << policy;
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
  EXPECT_NE(page.body.find("<title>tolva dispatcher</title>"), std::string::npos);
  // This searches for the bare letters, so even a comment or an XML namespace containing "http" in
  // the page would fail the test.
  EXPECT_EQ(page.body.find("http"), std::string::npos) << "the page names no outside address";
  EXPECT_EQ(page.body.find("innerHTML"), std::string::npos) << "event texts go in as text only";

  for (const char* path : {"/", "/metrics"}) {
    for (const char* method : {"POST", "HEAD", "PUT"}) {
      // HEAD is refused like the others, although many servers answer it wherever they answer GET.
      // It is sent without a body, and its reply carries none, so the text is compared only for
      // the other methods.
      HttpResponse r = send(method, path, std::string(method) == "HEAD" ? "" : "{}");
      EXPECT_EQ(r.status, 405) << method << " " << path;
      if (std::string(method) != "HEAD") {
        EXPECT_EQ(r.body, "method not allowed\n");
      }
    }
  }
}

}  // namespace
}  // namespace tolva::dispatcher::testing
