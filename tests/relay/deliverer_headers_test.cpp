// A target's own headers (the relay's signature) are asked for at every
// attempt, so a retry carries headers made for that attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "fakes/recording_server.h"
#include "relay/captured_log.h"
#include "relay/deliverer.h"

namespace tolva::relay {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

// Runs one signed and one plain target through a deliverer whose header callback numbers its
// calls, so the number a request carries shows which call made its headers.
TEST(DelivererHeaders, EachAttemptAsksForTheTargetsHeadersAnew) {
  RecordingServer target;
  std::atomic<int> answered{0};
  target.handle("/signed", [&](const RecordedRequest&) {
    // The first request gets 500 and the second 200, which forces exactly one retry.
    return ++answered == 1 ? ServerResponse::error(500, "not yet") : ServerResponse::empty(200);
  });
  CurlHttpClient http;
  CapturedLog log;
  std::atomic<int> asked{0};
  // Declared after the server, client, log and counter it refers to, so it is destroyed before
  // them, even when an ASSERT returns early.
  Deliverer deliverer(
      http, log.logger, DeliveryLimits{.threads = 2, .firstPause = 10ms, .longestPause = 20ms}, {}, {},
      [&](const std::string& url, std::string_view body) -> HeaderList {
        // Returns before the counter moves, so requests to /plain cannot shift the numbers
        // expected at /signed.
        if (url != target.url("/signed")) return {};
        return {{"X-Attempt", std::to_string(++asked)}, {"X-Body-Bytes", std::to_string(body.size())}};
      });
  const auto event = std::make_shared<const std::string>(R"({"event":"e"})");
  deliverer.enqueue(target.url("/signed"), event, "e");
  deliverer.enqueue(target.url("/plain"), event, "e");
  // Two recorded requests must exist before [0] and [1] are read below.
  ASSERT_TRUE(target.waitFor("/signed", 2));
  ASSERT_TRUE(target.waitFor("/plain", 1));
  const auto signedRequests = target.requestsTo("/signed");
  EXPECT_EQ(signedRequests[0].header("X-Attempt"), "1");
  EXPECT_EQ(signedRequests[1].header("X-Attempt"), "2");
  // The 13-byte event gives "13" on the retry too: the callback is handed the full body again.
  EXPECT_EQ(signedRequests[1].header("X-Body-Bytes"), std::to_string(event->size()));
  EXPECT_EQ(signedRequests[1].header("Content-Type"), "application/json");
  EXPECT_FALSE(target.requestsTo("/plain")[0].hasHeader("X-Attempt"));
  deliverer.stop();
}

}  // namespace
}  // namespace tolva::relay
