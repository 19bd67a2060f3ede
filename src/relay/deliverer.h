// Delivery out: every target URL has its own queue and gets one delivery at a
// time, in order. A fixed pool of threads serves the queues; a target is
// served by at most one of them at a time, so a target that never answers
// holds one thread (for one attempt's time-out) and the others go on.
// Failed attempts are retried with growing pauses for a bounded time; while a
// target waits for its next attempt it holds no thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/logger.h"

namespace tolva::relay {

struct DeliveryLimits {
  std::size_t threads = 8;                       // the pool
  std::size_t queuePerTarget = 1000;             // events waiting per target
  std::size_t queuedBytes = 64u << 20;           // event bytes waiting, all targets together
  std::chrono::milliseconds attemptTimeout{10'000};
  std::chrono::milliseconds firstPause{500};     // doubles after each failure
  std::chrono::milliseconds longestPause{30'000};
  std::chrono::milliseconds retryFor{120'000};   // from the first attempt; then the event is given up
};

class Deliverer {
 public:
  // Told, outside every lock, of each event delivered (true) or given up (false).
  using Outcome = std::function<void(const std::string& url, bool delivered)>;
  // Told, outside every lock, of each event that no longer waits: delivered,
  // given up, dropped or forgotten (not those still waiting at stop()), by
  // the id it was queued with.
  using Released = std::function<void(uint64_t id)>;
  // Headers of the target's own, asked for at each attempt (a signature
  // made at send time); called outside every lock.
  using ExtraHeaders = std::function<HeaderList(const std::string& url, std::string_view body)>;

  Deliverer(HttpClient& http, Logger& logger, DeliveryLimits limits, Outcome outcome, Released released = {},
            ExtraHeaders extraHeaders = {});
  ~Deliverer();  // stop()
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Queues `body` (an encoded event) for `url`. When the target's queue (or
  // all queues together) is full, its oldest waiting event is dropped with a
  // log line; `label` names the event in log lines; `id` (if not 0) is
  // handed to Released once the event no longer waits.
  void enqueue(const std::string& url, std::shared_ptr<const std::string> body, const std::string& label,
               uint64_t id = 0);
  // Drops what waits for `url` (its last registration is gone); an attempt
  // in progress ends on its own.
  void forget(const std::string& url);

  struct TargetStats {
    std::size_t queued = 0;
    uint64_t delivered = 0;
    uint64_t failed = 0;   // events given up
    uint64_t dropped = 0;  // events dropped from a full queue
    std::string lastError;
  };
  std::map<std::string, TargetStats> stats() const;
  std::size_t queued() const;

  // Ends the threads once their attempts in progress have ended; what still
  // waits is dropped. Idempotent.
  void stop();

 private:
  using Steady = std::chrono::steady_clock;
  struct Item {
    std::shared_ptr<const std::string> body;
    std::string label;
    Steady::time_point firstAttempt{};
    int attempts = 0;
    uint64_t id = 0;
  };
  struct Target {
    std::deque<Item> queue;
    bool busy = false;       // a thread is delivering its first item
    bool forgotten = false;  // erase when the attempt in progress ends
    Steady::time_point notBefore{};
    TargetStats stats;
    // Drops are logged at most once a second per target, with a count.
    Steady::time_point lastDropLine{};
    uint64_t dropsUnlogged = 0;
  };

  void work();
  // The next target that may be served now, round-robin; else the earliest
  // time one may be (or max() when none waits).
  std::map<std::string, Target>::iterator pick(Steady::time_point now, Steady::time_point& wake);
  void dropOldest(const std::string& url, Target& t, const char* why);
  // One attempt at the first event waiting for `url` (lock held on entry and
  // exit, released meanwhile); false when there was nothing to attempt.
  bool deliverHead(std::unique_lock<std::mutex>& lock, const std::string& url);
  Status attempt(const std::string& url, const std::string& body);
  // Notes that an item no longer waits (lock held); tellReleased() passes
  // the ids on once the lock is released.
  void release(const Item& item);
  void tellReleased(std::unique_lock<std::mutex>& lock);

  HttpClient& http_;
  Logger& logger_;
  const DeliveryLimits limits_;
  const Outcome outcome_;
  const Released released_;
  const ExtraHeaders extraHeaders_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Target> targets_;
  std::string lastPicked_;
  std::size_t queuedBytes_ = 0;
  std::size_t queuedCount_ = 0;
  std::vector<uint64_t> releasedIds_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tolva::relay
