// Delivery out: in order per target, retried with pauses for as long as the
// target is registered, nothing queued dropped, a body held once, a target
// that comes back served at once, and targets that never answer cost a
// healthy one nothing.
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
#include "fakes/tolva_process.h"
#include "relay/captured_log.h"
#include "relay/deliverer.h"

namespace tolva::relay {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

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

// Answers 200 on `path` only once `release` is set: deliveries pile up behind it.
void holdUntilReleased(RecordingServer& target, const std::string& path, const std::atomic<bool>& release) {
  target.handle(path, [&release](const RecordedRequest&) {
    while (!release) std::this_thread::sleep_for(1ms);
    return ServerResponse::empty(200);
  });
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

TEST(Deliverer, RetriesWithPausesThatDoubleUpToTheLongestAndHoldsEventsUntilForgotten) {
  RecordingServer target;
  std::atomic<int> calls{0};
  target.handle("/flaky", [&](const RecordedRequest&) {
    return ++calls <= 2 ? ServerResponse::error(503, "busy") : ServerResponse::empty(200);
  });
  target.reply("/down", CannedReply{500, "broken\n"});
  CurlHttpClient http;
  CapturedLog log;
  Outcomes outcomes;
  std::mutex releasedMu;
  std::vector<std::pair<uint64_t, std::string>> released;
  Deliverer d(http, log.logger, DeliveryLimits{.threads = 2, .firstPause = 50ms, .longestPause = 200ms},
              outcomes.callback(), [&](uint64_t id, const std::string& url) {
                std::lock_guard lock(releasedMu);
                released.emplace_back(id, url);
              });
  const auto start = std::chrono::steady_clock::now();
  d.enqueue(target.url("/flaky"), body(1), "first", 1);
  d.enqueue(target.url("/flaky"), body(2), "second", 2);
  ASSERT_TRUE(target.waitFor("/flaky", 4));
  // Two failures, pauses of 50 and 100 ms, then both in order.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(numbersOf(target.requestsTo("/flaky")), (std::vector<int>{1, 1, 1, 2}));

  // A target that keeps failing keeps its events: far past the pauses'
  // longest, they still wait; each attempt is told as it ends.
  const std::string down = target.url("/down");
  d.enqueue(down, body(3), "third", 3);
  d.enqueue(down, body(4), "fourth", 4);
  std::this_thread::sleep_for(1200ms);
  const size_t attempts = target.requestsTo("/down").size();
  EXPECT_GE(attempts, 5u);
  EXPECT_LE(attempts, 9u) << "pauses grow: 50, 100, 200, 200, ... ms";
  EXPECT_EQ(numbersOf(target.requestsTo("/down")), std::vector<int>(attempts, 3)) << "in order: the first waits";
  EXPECT_EQ(d.stats()[down].queued, 2u);
  EXPECT_EQ(d.stats()[down].failed, attempts);
  EXPECT_EQ(d.stats()[down].lastError, "HTTP 500: broken");
  {
    std::lock_guard lock(outcomes.mu);
    EXPECT_EQ(std::count(outcomes.seen.begin(), outcomes.seen.end(), std::pair{down, false}),
              static_cast<std::ptrdiff_t>(attempts));
  }
  const std::string text = log.all();
  EXPECT_NE(text.find("relay: delivery of first to " + target.url("/flaky") +
                      " failed (attempt 1): HTTP 503: busy; retrying in 50 ms"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("relay: delivery of third to " + down + " failed (attempt 4): HTTP 500: broken; retrying in 200 ms"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("giving up"), std::string::npos) << text;
  // Its registration gone, what waited is dropped and released.
  d.forget(down);
  ASSERT_TRUE(tolva::testing::eventually([&] { return d.queued() == 0; }));
  std::lock_guard lock(releasedMu);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::pair<uint64_t, std::string>>{
                          {1, target.url("/flaky")}, {2, target.url("/flaky")}, {3, down}, {4, down}}));
}

TEST(Deliverer, NothingQueuedIsDroppedHoweverManyWait) {
  RecordingServer target;
  std::atomic<bool> release{false};
  holdUntilReleased(target, "/slow", release);
  CurlHttpClient http;
  CapturedLog log;
  Deliverer d(http, log.logger, DeliveryLimits{.threads = 2}, nullptr);
  const std::string url = target.url("/slow");
  // Far more than a queue of a thousand, while the first is in flight.
  constexpr int kBurst = 2500;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(d.enqueue(url, body(i), "e" + std::to_string(i)));
  ASSERT_TRUE(target.waitFor("/slow", 1));
  EXPECT_EQ(d.queued(), static_cast<std::size_t>(kBurst));
  release = true;
  ASSERT_TRUE(target.waitFor("/slow", kBurst, 30s));
  std::vector<int> expected(kBurst);
  for (int i = 0; i < kBurst; ++i) expected[i] = i;
  EXPECT_EQ(numbersOf(target.requestsTo("/slow")), expected);
  EXPECT_EQ(d.stats()[url].dropped, 0u);
  EXPECT_EQ(log.all(), "");
}

TEST(Deliverer, MemoryBoundCountsEachBodyOnceAndRefusesBeyondIt) {
  RecordingServer target;
  std::atomic<bool> release{false};
  holdUntilReleased(target, "/a", release);
  target.reply("/b", CannedReply{500, "no\n"});
  target.reply("/c", CannedReply{500, "no\n"});
  CurlHttpClient http;
  CapturedLog log;
  const std::size_t each = body(0)->size();
  Deliverer d(http, log.logger, DeliveryLimits{.threads = 1, .queuedBytes = 3 * each}, nullptr);
  // One body for three targets counts once.
  ASSERT_TRUE(d.enqueue({target.url("/a"), target.url("/b"), target.url("/c")}, body(0), "all0"));
  ASSERT_TRUE(target.waitFor("/a", 1));
  EXPECT_EQ(d.queuedBytes(), each);
  EXPECT_TRUE(d.enqueue(target.url("/a"), body(1), "a1"));
  EXPECT_TRUE(d.enqueue(target.url("/b"), body(2), "b2"));
  EXPECT_FALSE(d.enqueue(target.url("/b"), body(3), "b3")) << "over the bound: refused, nothing dropped";
  EXPECT_EQ(d.queued(), 5u);
  EXPECT_EQ(d.queuedBytes(), 3 * each);
  release = true;
  ASSERT_TRUE(target.waitFor("/a", 2));
  // /b and /c fail: theirs wait.
  ASSERT_TRUE(tolva::testing::eventually([&] { return d.queued() == 3; })) << d.queued();
  EXPECT_EQ(d.queuedBytes(), 2 * each);
}

TEST(Deliverer, ATargetThatComesBackIsServedAtOnceWhenWoken) {
  const uint16_t port = tolva::testing::freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/wakeup";
  CurlHttpClient http;
  CapturedLog log;
  Deliverer d(http, log.logger, DeliveryLimits{.threads = 2, .firstPause = 20s, .longestPause = 60s}, nullptr);
  for (int i = 0; i < 3; ++i) d.enqueue(url, body(i), "e" + std::to_string(i));
  ASSERT_TRUE(tolva::testing::eventually([&] { return d.stats()[url].failed == 1; }));  // nothing listens
  RecordingServer back(port);
  back.fallback(CannedReply{200});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(back.requests().empty()) << "the next attempt is 20 s away";
  const auto woken = std::chrono::steady_clock::now();
  d.wake(url);
  ASSERT_TRUE(back.waitFor("/wakeup", 3, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - woken, 1s);
  EXPECT_EQ(numbersOf(back.requestsTo("/wakeup")), (std::vector<int>{0, 1, 2}));
}

TEST(Deliverer, FortySilentTargetsCannotHoldUpAHealthyOne) {
  SilentServer silent;
  RecordingServer healthy;
  healthy.fallback(CannedReply{200});
  CurlHttpClient http;
  CapturedLog log;
  Outcomes outcomes;
  Deliverer d(http, log.logger, DeliveryLimits{.threads = 8, .attemptTimeout = 400ms}, outcomes.callback());
  std::vector<std::string> all;
  for (int i = 0; i < 40; ++i) all.push_back(silent.baseUrl() + "/w" + std::to_string(i));
  all.push_back(healthy.url("/wakeup"));
  // The first event finds out who answers: every silent target times out once.
  d.enqueue(all, body(0), "e0");
  ASSERT_TRUE(tolva::testing::eventually([&] {
    std::lock_guard lock(outcomes.mu);
    return std::count_if(outcomes.seen.begin(), outcomes.seen.end(), [](const auto& o) { return !o.second; }) >= 40;
  }, 20s));
  ASSERT_TRUE(healthy.waitFor("/wakeup", 1));
  std::vector<double> latencyMs;
  for (int i = 1; i <= 30; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    d.enqueue(all, body(i), "e" + std::to_string(i));
    ASSERT_TRUE(healthy.waitFor("/wakeup", static_cast<size_t>(i + 1), 5s)) << "event " << i;
    latencyMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_for(20ms);
  }
  std::sort(latencyMs.begin(), latencyMs.end());
  std::printf("healthy target beside 40 silent ones: p50 %.2f ms, worst %.2f ms over %zu events\n",
              latencyMs[latencyMs.size() / 2], latencyMs.back(), latencyMs.size());
  EXPECT_LT(latencyMs.back(), 100.0) << "silent targets take at most half of the threads";
  EXPECT_EQ(d.stats()[all[0]].queued, 31u) << "held, not dropped";
}

// Forty new registrations that accept the connection and never answer get
// an event: their first attempts hold threads for the whole attempt timeout.
// They count against the share of the targets that are not healthy, so the
// healthy target's events go out at once meanwhile, whether it was healthy
// before they came or is new beside them.
TEST(Deliverer, FortyNewSilentTargetsCannotHoldUpAHealthyOne) {
  struct Case {
    const char* name;
    std::size_t threads;
    bool healthyIsNew;
    int silentHeldAtMost;  // attempts at the silent targets at once
  };
  const Case cases[] = {
      {"healthy before the silent ones came", 8, false, 5},
      {"new beside them", 8, true, 5},
      {"healthy before the silent ones came", 2, false, 1},
      {"new beside them", 2, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer silent;
    // On 127.0.0.10 its URL sorts before the silent ones' (127.0.0.1:...),
    // so the round of first attempts begins with it and the silent ones'
    // attempts are still in progress while its next events come.
    RecordingServer healthy(0, "127.0.0.10");
    healthy.fallback(CannedReply{200});
    CurlHttpClient http;
    CapturedLog log;
    Deliverer d(http, log.logger, DeliveryLimits{.threads = c.threads, .attemptTimeout = 400ms}, nullptr);
    std::vector<std::string> all{healthy.url("/wakeup")};
    for (int i = 0; i < 40; ++i) all.push_back(silent.baseUrl() + "/w" + std::to_string(i));
    std::size_t delivered = 0;
    if (!c.healthyIsNew) {
      d.enqueue(all[0], body(0), "e0");
      ASSERT_TRUE(healthy.waitFor("/wakeup", ++delivered));
    }
    std::vector<double> latencyMs;
    for (int i = 1; i <= 20; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      d.enqueue(all, body(i), "e" + std::to_string(i));
      ASSERT_TRUE(healthy.waitFor("/wakeup", ++delivered, 5s)) << "event " << i;
      latencyMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
      if (i == 1) {
        // Well within the first attempts' 400 ms: none of them has ended.
        std::this_thread::sleep_for(100ms);
        EXPECT_LE(silent.accepted(), c.silentHeldAtMost);
        EXPECT_GE(silent.accepted(), 1);
      }
      std::this_thread::sleep_for(20ms);
    }
    std::sort(latencyMs.begin(), latencyMs.end());
    std::printf("healthy target (%s, %zu threads) beside 40 new silent ones: p50 %.2f ms, worst %.2f ms\n", c.name,
                c.threads, latencyMs[latencyMs.size() / 2], latencyMs.back());
    EXPECT_LT(latencyMs.back(), 100.0) << "first attempts at silent targets take at most their share of threads";
    EXPECT_LT(silent.accepted(), 40) << "still trying the silent ones while the healthy one was measured";
    EXPECT_EQ(d.stats()[all[1]].queued, 20u) << "held, not dropped";
  }
}

// The share of the targets that are not healthy is held all the time by
// forty silent targets that keep being retried; registrations that come
// now are still tried at once, one after another, beside that share.
TEST(Deliverer, NewRegistrationsAreTriedAtOnceWhileFailingTargetsHoldTheirShare) {
  SilentServer silent;
  RecordingServer fresh;
  fresh.fallback(CannedReply{200});
  CurlHttpClient http;
  CapturedLog log;
  Deliverer d(http, log.logger,
              DeliveryLimits{.threads = 8, .attemptTimeout = 400ms, .firstPause = 20ms, .longestPause = 20ms},
              nullptr);
  std::vector<std::string> silentUrls;
  for (int i = 0; i < 40; ++i) silentUrls.push_back(silent.baseUrl() + "/w" + std::to_string(i));
  d.enqueue(silentUrls, body(0), "e0");
  // Every one of them has been tried (none is new any more).
  ASSERT_TRUE(tolva::testing::eventually([&] {
    const auto stats = d.stats();
    return std::all_of(silentUrls.begin(), silentUrls.end(),
                       [&](const std::string& url) { return stats.at(url).failed >= 1; });
  }, 20s));
  std::vector<double> latencyMs;
  for (int i = 1; i <= 10; ++i) {
    std::vector<std::string> urls = silentUrls;
    const std::string url = fresh.url("/new" + std::to_string(i));
    urls.push_back(url);
    const auto sent = std::chrono::steady_clock::now();
    d.enqueue(urls, body(i), "e" + std::to_string(i));
    ASSERT_TRUE(fresh.waitFor("/new" + std::to_string(i), 1, 5s)) << "registration " << i;
    latencyMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    EXPECT_EQ(numbersOf(fresh.requestsTo("/new" + std::to_string(i))), std::vector<int>{i});
    std::this_thread::sleep_for(20ms);
  }
  std::sort(latencyMs.begin(), latencyMs.end());
  std::printf("new registration beside 40 silent failing ones: p50 %.2f ms, worst %.2f ms over %zu\n",
              latencyMs[latencyMs.size() / 2], latencyMs.back(), latencyMs.size());
  EXPECT_LT(latencyMs.back(), 100.0) << "a new target does not wait for a failing one's attempt to end";
  for (int i = 1; i <= 10; ++i) {
    const Deliverer::TargetStats s = d.stats()[fresh.url("/new" + std::to_string(i))];
    EXPECT_EQ(s.delivered, 1u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_EQ(s.queued, 0u);
  }
  EXPECT_EQ(d.stats()[silentUrls[0]].queued, 11u) << "held, not dropped";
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
