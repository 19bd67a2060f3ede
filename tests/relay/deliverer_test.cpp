// Delivery out: in order per target, retried with pauses, bounded queues,
// and a target that never answers costs the others nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "fakes/polling.h"
#include "fakes/recording_server.h"
#include "fakes/silent_server.h"
#include "relay/captured_log.h"
#include "relay/deliverer.h"

namespace tolva::relay {
namespace {

using namespace std::chrono_literals;
using tolva::testing::CannedReply;
using tolva::testing::RecordedRequest;
using tolva::testing::RecordingServer;
using tolva::testing::SilentServer;

// The number in the body lets the receiving side tell events apart: body(3) is
// {"event":"e","n":3}.
std::shared_ptr<const std::string> body(int n) {
  return std::make_shared<const std::string>("{\"event\":\"e\",\"n\":" + std::to_string(n) + "}");
}

// Turns received requests back into event numbers in order of arrival. A body without "n" yields
// -1, which no test sends, so it shows up as a mismatch.
std::vector<int> numbersOf(const std::vector<RecordedRequest>& requests) {
  std::vector<int> out;
  for (const auto& r : requests) out.push_back(nlohmann::json::parse(r.body).value("n", -1));
  return out;
}

// Records how deliveries ended. The callback captures this object and can run on a delivery
// thread, so the object has to be declared before the Deliverer, which is then destroyed first,
// and access to the list is locked while deliveries may be running.
struct Outcomes {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;
  Deliverer::Outcome callback() {
    return [this](const std::string& url, bool ok) {
      std::lock_guard lock(mu);
      seen.emplace_back(url, ok);
    };
  }
};

TEST(Deliverer, DeliversInOrderOneAtATimePerTarget) {
  RecordingServer target;
  std::atomic<int> inFlight{0}, most{0};
  target.handle("/wakeup", [&](const RecordedRequest&) {
    int now = ++inFlight;
    most = std::max(most.load(), now);
    // The short sleep keeps the request open long enough for a second one to overlap and raise the
    // highest count seen.
    std::this_thread::sleep_for(2ms);
    --inFlight;
    return ServerResponse::empty(200);
  });
  CurlHttpClient http;
  CapturedLog log;
  Outcomes outcomes;
  // Four threads are available for a single target, so the expected maximum of one request at a
  // time must come from the per-target rule and not from a lack of threads.
  Deliverer d(http, log.logger, DeliveryLimits{.threads = 4}, outcomes.callback());
  for (int i = 0; i < 40; ++i) d.enqueue(target.url("/wakeup"), body(i), "e" + std::to_string(i));
  ASSERT_TRUE(target.waitFor("/wakeup", 40));
  std::vector<int> expected(40);
  for (int i = 0; i < 40; ++i) expected[i] = i;
  EXPECT_EQ(numbersOf(target.requestsTo("/wakeup")), expected);
  EXPECT_EQ(most.load(), 1);
  const RecordedRequest first = target.requestsTo("/wakeup")[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // The server sees the 40th request before the sender has handled its reply. Stopping first lets
  // the counts settle, and it is also why the outcome list can be read below without its lock.
  d.stop();
  EXPECT_EQ(d.stats()[target.url("/wakeup")].delivered, 40u);
  EXPECT_EQ(outcomes.seen.size(), 40u);
  EXPECT_EQ(log.all(), "");
}

TEST(Deliverer, RetriesWithGrowingPausesThenGivesUp) {
  RecordingServer target;
  std::atomic<int> calls{0};
  target.handle("/flaky", [&](const RecordedRequest&) {
    // The first two calls get 503 and later ones 200, so the first event needs three attempts and
    // the second just one: four requests in all.
    return ++calls <= 2 ? ServerResponse::error(503, "busy") : ServerResponse::empty(200);
  });
  target.reply("/down", CannedReply{500, "broken\n"});
  CurlHttpClient http;
  CapturedLog log;
  Outcomes outcomes;
  Deliverer d(http, log.logger,
              DeliveryLimits{.threads = 2, .firstPause = 50ms, .longestPause = 200ms, .retryFor = 600ms},
              outcomes.callback());
  const auto start = std::chrono::steady_clock::now();
  d.enqueue(target.url("/flaky"), body(1), "first");
  d.enqueue(target.url("/flaky"), body(2), "second");
  ASSERT_TRUE(target.waitFor("/flaky", 4));
  // Two failures, pauses of 50 and 100 ms, then both in order.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // The second event waits behind the retries of the first and does not overtake it during a
  // pause.
  EXPECT_EQ(numbersOf(target.requestsTo("/flaky")), (std::vector<int>{1, 1, 1, 2}));

  d.enqueue(target.url("/down"), body(3), "third");
  // Taken under the lock because a delivery thread may be adding to the list while this is polled.
  const auto gaveUp = [&] {
    std::lock_guard lock(outcomes.mu);
    return std::count(outcomes.seen.begin(), outcomes.seen.end(), std::pair{target.url("/down"), false}) == 1;
  };
  ASSERT_TRUE(tolva::testing::eventually(gaveUp));
  const size_t attempts = target.requestsTo("/down").size();
  // With negligible reply times, attempts fall at about 0, 50, 150, 350 and 550 ms, which makes
  // five. The bounds of 3 and 8 leave room for a slow machine while still catching pauses that do
  // not grow.
  EXPECT_GE(attempts, 3u);
  EXPECT_LE(attempts, 8u) << "pauses grow: 50, 100, 200, 200 ms within 600 ms";
  const std::string text = log.all();
  EXPECT_NE(text.find("relay: delivery of first to " + target.url("/flaky") +
                      " failed (attempt 1): HTTP 503: busy; retrying in 50 ms"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("relay: delivery of third to " + target.url("/down") + " failed, giving up after"),
            std::string::npos)
      << text;
  EXPECT_EQ(d.stats()[target.url("/down")].failed, 1u);
  // The line break that ends the reply body is not part of the stored error.
  EXPECT_EQ(d.stats()[target.url("/down")].lastError, "HTTP 500: broken");
}

TEST(Deliverer, AFullQueueDropsItsOldestWaitingEvent) {
  RecordingServer target;
  std::atomic<bool> release{false};
  // Holds the first event in flight until the test releases it, so that later ones have to queue
  // up behind it.
  target.handle("/slow", [&](const RecordedRequest&) {
    while (!release) std::this_thread::sleep_for(1ms);
    return ServerResponse::empty(200);
  });
  CurlHttpClient http;
  CapturedLog log;
  Deliverer d(http, log.logger, DeliveryLimits{.threads = 2, .queuePerTarget = 3}, nullptr);
  const std::string url = target.url("/slow");
  d.enqueue(url, body(0), "e0");
  // Without this wait e0 might still be in the queue when the others arrive; it would then count
  // against the limit of 3 and could be dropped itself.
  ASSERT_TRUE(target.waitFor("/slow", 1));  // e0 in flight
  // e1, e2 and e3 fill the queue; e4 then pushes out e1, and e5 pushes out e2. That gives the two
  // drops checked below.
  for (int i = 1; i <= 5; ++i) d.enqueue(url, body(i), "e" + std::to_string(i));
  EXPECT_EQ(d.queued(), 4u);  // e0 in flight, e3..e5 waiting
  release = true;
  ASSERT_TRUE(target.waitFor("/slow", 4));
  // Gives a request that should have been dropped time to arrive, so that the exact comparison
  // would catch it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(numbersOf(target.requestsTo("/slow")), (std::vector<int>{0, 3, 4, 5}));
  EXPECT_EQ(d.stats()[url].dropped, 2u);
  EXPECT_NE(log.all().find("relay: queue full for " + url + ": dropped the oldest waiting event (e1)"),
            std::string::npos)
      << log.all();
}

TEST(Deliverer, MemoryBoundCoversAllQueuesTogether) {
  RecordingServer target;
  std::atomic<bool> release{false};
  target.handle("/a", [&](const RecordedRequest&) {
    while (!release) std::this_thread::sleep_for(1ms);
    return ServerResponse::empty(200);
  });
  CurlHttpClient http;
  CapturedLog log;
  // The bodies used here have one-digit numbers and so the same size, which makes 3 * each room
  // for exactly three events.
  const std::size_t each = body(0)->size();
  Deliverer d(http, log.logger, DeliveryLimits{.threads = 1, .queuedBytes = 3 * each}, nullptr);
  d.enqueue(target.url("/a"), body(0), "a0");
  ASSERT_TRUE(target.waitFor("/a", 1));
  d.enqueue(target.url("/a"), body(1), "a1");
  d.enqueue(target.url("/a"), body(2), "a2");
  // The event in flight counts towards the bound too: a0, a1 and a2 use up all of it, so b3 does
  // not fit. Waiting events of /a are not sacrificed for another target.
  d.enqueue(target.url("/b"), body(3), "b3");  // nothing of /b to drop: refused
  EXPECT_EQ(d.queued(), 3u);
  EXPECT_NE(log.all().find("not delivering b3 to " + target.url("/b")), std::string::npos) << log.all();
  // The held handler would loop forever without this, and the test could not shut down cleanly.
  release = true;
}

TEST(Deliverer, ATargetThatNeverAnswersDoesNotDelayAHealthyOne) {
  SilentServer dead;
  RecordingServer healthy;
  healthy.fallback(CannedReply{200});
  CurlHttpClient http;
  CapturedLog log;
  // Two threads are the least that can show this: one hangs on the silent target and the other
  // must stay free for the healthy one. If a target could occupy both, the healthy one would wait
  // out the 2 s timeout.
  Deliverer d(http, log.logger, DeliveryLimits{.threads = 2, .attemptTimeout = 2s}, nullptr);
  const std::string deadUrl = dead.baseUrl() + "/wakeup";
  // The dead target gets every event first; each of its attempts hangs.
  std::vector<double> latencyMs;
  for (int i = 0; i < 50; ++i) {
    d.enqueue(deadUrl, body(i), "dead");
    const auto sent = std::chrono::steady_clock::now();
    d.enqueue(healthy.url("/wakeup"), body(i), "healthy");
    // Waits for this very event before sending the next, so the time measured is that of a single
    // delivery and not of a backlog.
    ASSERT_TRUE(healthy.waitFor("/wakeup", static_cast<size_t>(i + 1), 2s)) << "event " << i;
    latencyMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  std::sort(latencyMs.begin(), latencyMs.end());
  // With 50 sorted samples this is index 25, the upper of the two middle values.
  const double p50 = latencyMs[latencyMs.size() / 2];
  const double worst = latencyMs.back();
  std::printf("healthy target beside a silent one: p50 %.2f ms, worst %.2f ms over %zu events\n", p50, worst,
              latencyMs.size());
  // The limit is half the attempt timeout: generous for a loaded machine, yet a delivery that had
  // to wait for a full hung attempt would exceed it.
  EXPECT_LT(worst, 1000.0) << "the silent target's 2 s attempt must not hold the healthy target up";
  EXPECT_EQ(dead.accepted(), 1) << "one attempt at a time on the silent target";
  EXPECT_EQ(numbersOf(healthy.requestsTo("/wakeup")).back(), 49);
}

}  // namespace
}  // namespace tolva::relay
