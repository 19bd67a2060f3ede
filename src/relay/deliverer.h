// Delivery out: every target URL has its own queue and gets one delivery at a
// time, in order. A delivery to many targets is one shared item (its body is
// held once); each target's queue holds a reference to it. A fixed pool of
// threads serves the queues; a target is served by at most one of them at a
// time. Targets whose last attempt succeeded are served first, then targets
// not tried yet, then targets whose last attempt failed or timed out. The
// attempts at targets that are not healthy (not tried yet, or failing) hold
// at most half of the pool together, so targets that never answer cannot
// hold up a healthy one, whether they have been tried before or are new. One
// more attempt at a target not tried yet may run beside that share while it
// leaves a thread idle (or no target is healthy), so a new registration is
// tried at once even while failing targets hold the share. Failed attempts
// are retried with pauses that double up to a longest pause, for as long as
// the target is registered: an event leaves its queue when it is delivered,
// or when the target is forgotten (its registration expired or was removed).
// While a target waits for its next attempt it holds no thread; wake() makes
// that attempt now.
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/logger.h"

namespace tolva::relay {

struct DeliveryLimits {
  std::size_t threads = 8;                       // the pool
  std::size_t queuedBytes = 64u << 20;           // bodies waiting, each counted once (0: no bound)
  std::chrono::milliseconds attemptTimeout{10'000};
  std::chrono::milliseconds firstPause{500};     // doubles after each failure
  std::chrono::milliseconds longestPause{60'000};
};

class Deliverer {
 public:
  using SystemClock = std::chrono::system_clock;
  // Told, outside every lock, of each attempt: delivered (true) or failed.
  using Outcome = std::function<void(const std::string& url, bool delivered)>;
  // Told, outside every lock, of each (event, target) that no longer waits:
  // delivered, or dropped by forget() (not those still waiting at stop()),
  // by the id it was queued with.
  using Released = std::function<void(uint64_t id, const std::string& url)>;
  // Headers of the target's own, asked for at each attempt (a signature
  // made at send time); called outside every lock.
  using ExtraHeaders = std::function<HeaderList(const std::string& url, std::string_view body)>;

  Deliverer(HttpClient& http, Logger& logger, DeliveryLimits limits, Outcome outcome, Released released = {},
            ExtraHeaders extraHeaders = {});
  ~Deliverer();  // stop()
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Queues `body` (an encoded event) for each of `urls`. False (and nothing
  // queued) when the bodies waiting would outgrow the memory bound. `label`
  // names the event in log lines; `id` (if not 0) is handed to Released once
  // a target no longer waits for it; `accepted` is when the relay took it.
  bool enqueue(const std::vector<std::string>& urls, std::shared_ptr<const std::string> body,
               const std::string& label, uint64_t id = 0, SystemClock::time_point accepted = SystemClock::now());
  bool enqueue(const std::string& url, std::shared_ptr<const std::string> body, const std::string& label,
               uint64_t id = 0) {
    return enqueue(std::vector<std::string>{url}, std::move(body), label, id);
  }
  // Drops what waits for `url` (its last registration is gone); an attempt
  // in progress ends on its own. Returns how many events were dropped.
  std::size_t forget(const std::string& url);
  // The target's next attempt is now (it registered again), unless one is
  // in progress.
  void wake(const std::string& url);

  struct TargetStats {
    std::size_t queued = 0;  // waiting, the one in progress included
    uint64_t delivered = 0;
    uint64_t failed = 0;     // failed attempts
    uint64_t dropped = 0;    // always 0 while the target is kept: events leave only delivered
    std::string lastError;
    std::optional<SystemClock::time_point> oldestWaiting;
    std::optional<SystemClock::time_point> lastSuccess;
  };
  std::map<std::string, TargetStats> stats() const;
  std::size_t queued() const;       // (event, target) pairs waiting
  std::size_t queuedBytes() const;  // bodies waiting, each once
  // The bodies waiting for `url`, each in full: its share of what is kept.
  std::size_t waitingBytes(const std::string& url) const;

  // Ends the threads once their attempts in progress have ended; what still
  // waits is dropped from memory. Idempotent.
  void stop();

 private:
  using Steady = std::chrono::steady_clock;
  struct Shared {
    std::shared_ptr<const std::string> body;
    std::string label;
    uint64_t id = 0;
    SystemClock::time_point accepted;
    std::size_t left = 0;  // targets still waiting for it
  };
  struct Item {
    std::shared_ptr<Shared> event;
    int attempts = 0;
  };
  enum class Health { kUntried, kHealthy, kFailing };
  // What an attempt in progress counts against.
  enum class Slot { kNone, kHealthy, kShare, kSpare };
  struct Target {
    std::deque<Item> queue;
    bool busy = false;         // a thread is delivering its first item
    Slot slot = Slot::kNone;   // ... and on which count
    bool forgotten = false;    // erase when the attempt in progress ends
    Health health = Health::kUntried;
    int failures = 0;          // in a row
    std::size_t waitingBytes = 0;  // its events' bodies, each in full
    Steady::time_point notBefore{};
    TargetStats stats;
  };

  void work();
  // The next target that may be served now (healthy ones first, round-robin
  // within each kind); else the earliest time one may be (max() when none).
  std::map<std::string, Target>::iterator pick(Steady::time_point now, Steady::time_point& wake);
  // The count an attempt at a target of this health would run on now;
  // kNone when it has to wait for a thread of the share to end its attempt.
  Slot slotFor(Health health) const;
  void setHealth(Target& t, Health health);
  // One attempt at the first event waiting for `url` (lock held on entry and
  // exit, released meanwhile); false when there was nothing to attempt, or
  // no thread of the pool it may use now.
  bool deliverHead(std::unique_lock<std::mutex>& lock, const std::string& url);
  Status attempt(const std::string& url, const std::string& body);
  // Notes that an item no longer waits for `url` (lock held); tellReleased()
  // passes the ids on once the lock is released.
  void release(Target& t, const std::string& url, const Item& item, bool tell);
  void tellReleased(std::unique_lock<std::mutex>& lock);
  std::size_t threadCount() const { return std::max<std::size_t>(1, limits_.threads); }
  // Threads that attempts at targets not healthy may hold (the spare aside).
  std::size_t failingShare() const { return std::max<std::size_t>(1, limits_.threads / 2); }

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
  std::size_t busy_ = 0;         // threads in an attempt
  std::size_t busyShare_ = 0;    // ... at targets not healthy, in the share
  bool spareBusy_ = false;       // ... at a target not tried yet, beside it
  std::size_t healthyTargets_ = 0;  // kept, busy or not
  std::vector<std::pair<uint64_t, std::string>> releasedIds_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tolva::relay
