#include "relay/deliverer.h"

#include <fmt/format.h>

#include <algorithm>

namespace tolva::relay {

Deliverer::Deliverer(HttpClient& http, Logger& logger, DeliveryLimits limits, Outcome outcome, Released released,
                     ExtraHeaders extraHeaders)
    : http_(http), logger_(logger), limits_(limits), outcome_(std::move(outcome)), released_(std::move(released)),
      extraHeaders_(std::move(extraHeaders)) {
  threads_.reserve(limits_.threads);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, limits_.threads); ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

// The threads use the members, so they must be joined before those are destroyed.
Deliverer::~Deliverer() { stop(); }

// Must not be called from the Outcome or Released callback: these run on the pool's threads, and a
// thread cannot join itself.
void Deliverer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    // Set under the lock, so a thread between its check of stopping_ and its wait cannot miss the
    // notification.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Deliverer::release(Target& t, const std::string& url, const Item& item, bool tell) {
  Shared& e = *item.event;
  --queuedCount_;
  t.waitingBytes -= e.body->size();
  if (--e.left == 0) queuedBytes_ -= e.body->size();
  if (tell && e.id != 0 && released_) releasedIds_.emplace_back(e.id, url);
}

void Deliverer::tellReleased(std::unique_lock<std::mutex>& lock) {
  if (releasedIds_.empty()) return;
  std::vector<std::pair<uint64_t, std::string>> ids = std::move(releasedIds_);
  releasedIds_.clear();
  lock.unlock();
  for (const auto& [id, url] : ids) released_(id, url);
  lock.lock();
}

bool Deliverer::enqueue(const std::vector<std::string>& urls, std::shared_ptr<const std::string> body,
                        const std::string& label, uint64_t id, SystemClock::time_point accepted) {
  if (urls.empty()) return true;
  std::size_t woken = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (limits_.queuedBytes != 0 && queuedBytes_ + body->size() > limits_.queuedBytes) return false;
    auto event = std::make_shared<Shared>(
        Shared{.body = std::move(body), .label = label, .id = id, .accepted = accepted, .left = urls.size()});
    queuedBytes_ += event->body->size();
    queuedCount_ += urls.size();
    for (const std::string& url : urls) {
      Target& t = targets_[url];
      t.forgotten = false;
      t.queue.push_back(Item{.event = event});
      t.waitingBytes += event->body->size();
      // A busy target's thread goes on with it; a waiting one has its time.
      if (!t.busy && t.queue.size() == 1) ++woken;
    }
  }
  if (woken == 1) {
    wake_.notify_one();
  } else if (woken > 1) {
    wake_.notify_all();
  }
  return true;
}

std::size_t Deliverer::forget(const std::string& url) {
  std::unique_lock lock(mu_);
  auto it = targets_.find(url);
  if (it == targets_.end()) return 0;
  Target& t = it->second;
  const std::size_t keep = t.busy ? 1 : 0;
  std::size_t dropped = 0;
  while (t.queue.size() > keep) {
    release(t, url, t.queue.back(), true);
    t.queue.pop_back();
    ++dropped;
  }
  bool wasHealthy = false;
  if (t.busy) {
    t.forgotten = true;
  } else {
    wasHealthy = t.health == Health::kHealthy;
    setHealth(t, Health::kUntried);
    targets_.erase(it);
  }
  tellReleased(lock);
  // One fewer healthy target may let a new one be tried beside the share.
  if (wasHealthy) wake_.notify_one();
  return dropped;
}

void Deliverer::wake(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    auto it = targets_.find(url);
    if (it == targets_.end() || it->second.queue.empty()) return;
    it->second.notBefore = Steady::time_point{};
  }
  wake_.notify_all();
}

std::map<std::string, Deliverer::TargetStats> Deliverer::stats() const {
  std::lock_guard lock(mu_);
  std::map<std::string, TargetStats> out;
  for (const auto& [url, t] : targets_) {
    TargetStats s = t.stats;
    s.queued = t.queue.size();
    if (!t.queue.empty()) s.oldestWaiting = t.queue.front().event->accepted;
    out.emplace(url, std::move(s));
  }
  return out;
}

std::size_t Deliverer::queued() const {
  std::lock_guard lock(mu_);
  return queuedCount_;
}

std::size_t Deliverer::waitingBytes(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = targets_.find(url);
  return it == targets_.end() ? 0 : it->second.waitingBytes;
}

std::size_t Deliverer::queuedBytes() const {
  std::lock_guard lock(mu_);
  return queuedBytes_;
}

void Deliverer::setHealth(Target& t, Health health) {
  if (t.health == Health::kHealthy) --healthyTargets_;
  if (health == Health::kHealthy) ++healthyTargets_;
  t.health = health;
}

Deliverer::Slot Deliverer::slotFor(Health health) const {
  if (health == Health::kHealthy) return Slot::kHealthy;
  // The last idle thread is kept for the healthy targets, if there are any.
  const bool leavesOneIdle = busy_ + 1 < threadCount() || healthyTargets_ == 0;
  // The share leaves the rest of the pool to them, unless the spare is out:
  // then together they would hold all of a small pool.
  if (busyShare_ < failingShare() && (leavesOneIdle || !spareBusy_)) return Slot::kShare;
  // A new target is tried at once beside the share, one at a time.
  if (health == Health::kUntried && !spareBusy_ && leavesOneIdle) return Slot::kSpare;
  return Slot::kNone;
}

std::map<std::string, Deliverer::Target>::iterator Deliverer::pick(Steady::time_point now,
                                                                   Steady::time_point& wake) {
  wake = Steady::time_point::max();
  if (targets_.empty()) return targets_.end();
  const bool untriedMayRun = slotFor(Health::kUntried) != Slot::kNone;
  const bool failingMayRun = slotFor(Health::kFailing) != Slot::kNone;
  // Start after the target served last, so that every target gets its turn.
  auto it = targets_.upper_bound(lastPicked_);
  auto untried = targets_.end();
  auto failing = targets_.end();
  for (std::size_t n = 0; n < targets_.size(); ++n, ++it) {
    if (it == targets_.end()) it = targets_.begin();
    Target& t = it->second;
    if (t.busy || t.queue.empty()) continue;
    const bool mayRun = t.health == Health::kHealthy || (t.health == Health::kUntried ? untriedMayRun : failingMayRun);
    if (t.notBefore > now) {
      // One held back by the share is woken when a thread of it is done.
      if (mayRun) wake = std::min(wake, t.notBefore);
      continue;
    }
    if (!mayRun) continue;
    switch (t.health) {
      case Health::kHealthy:
        return it;
      case Health::kUntried:
        if (untried == targets_.end()) untried = it;
        break;
      case Health::kFailing:
        if (failing == targets_.end()) failing = it;
        break;
    }
  }
  return untried != targets_.end() ? untried : failing;
}

Status Deliverer::attempt(const std::string& url, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  if (extraHeaders_) {
    for (auto& h : extraHeaders_(url, body)) req.headers.push_back(std::move(h));
  }
  req.body = body;
  req.timeout = limits_.attemptTimeout;
  req.maxReplyBytes = kServiceReplyBytes;
  req.skipBodyBelow = 300;
  Result<HttpResponse> resp = http_.send(req);
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    std::string reply = resp->body.substr(0, 200);
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    return fail(fmt::format("HTTP {}: {}", resp->status, reply));
  }
  return ok();
}

void Deliverer::work() {
  // A thread that has delivered an event goes on with the same target's next
  // one (up to kBurst in a row, then it looks round again), so a busy target
  // is not handed from thread to thread after every event.
  constexpr int kBurst = 64;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    Steady::time_point wakeAt;
    auto it = pick(Steady::now(), wakeAt);
    if (it == targets_.end()) {
      if (wakeAt == Steady::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, wakeAt);
      }
      continue;
    }
    const std::string url = it->first;
    lastPicked_ = url;
    for (int burst = 1;; ++burst) {
      if (!deliverHead(lock, url)) break;
      if (stopping_) return;
      auto next = targets_.find(url);
      if (next == targets_.end()) break;
      Target& t = next->second;
      if (t.busy || t.queue.empty()) break;
      if (burst >= kBurst || t.notBefore > Steady::now() || t.health != Health::kHealthy) {
        wake_.notify_one();
        break;
      }
    }
  }
}

bool Deliverer::deliverHead(std::unique_lock<std::mutex>& lock, const std::string& url) {
  auto found = targets_.find(url);
  if (found == targets_.end() || found->second.busy || found->second.queue.empty()) return false;
  Target& target = found->second;
  // pick() has made sure there is a slot (a target that is healthy again
  // goes on in a burst without one).
  target.slot = slotFor(target.health);
  if (target.slot == Slot::kNone) return false;
  target.busy = true;
  ++busy_;
  if (target.slot == Slot::kShare) ++busyShare_;
  if (target.slot == Slot::kSpare) spareBusy_ = true;
  Item& head = target.queue.front();
  ++head.attempts;
  const std::shared_ptr<const std::string> body = head.event->body;
  lock.unlock();

  Status sent = attempt(url, *body);

  lock.lock();
  // std::map keeps the node in place while other targets come and go, and a
  // busy target is never erased by anyone else.
  Target& t = targets_.find(url)->second;
  t.busy = false;
  --busy_;
  if (t.slot == Slot::kShare) --busyShare_;
  if (t.slot == Slot::kSpare) spareBusy_ = false;
  const bool counted = t.slot == Slot::kShare || t.slot == Slot::kSpare;
  const bool wasHealthy = t.health == Health::kHealthy;
  t.slot = Slot::kNone;
  if (sent) {
    ++t.stats.delivered;
    t.stats.lastSuccess = SystemClock::now();
    setHealth(t, Health::kHealthy);
    t.failures = 0;
    t.notBefore = Steady::time_point{};
    release(t, url, t.queue.front(), true);
    t.queue.pop_front();
  } else {
    ++t.stats.failed;
    t.stats.lastError = sent.error().message();
    setHealth(t, Health::kFailing);
    ++t.failures;
    auto pause = limits_.firstPause * (int64_t{1} << std::min(t.failures - 1, 20));
    pause = std::min<std::chrono::milliseconds>(pause, limits_.longestPause);
    t.notBefore = Steady::now() + pause;
    const Item& item = t.queue.front();
    if (!stopping_ && !t.forgotten) {
      logger_.print("relay: delivery of {} to {} failed (attempt {}): {}; retrying in {} ms", item.event->label,
                     redactedUrl(url), item.attempts, sent.error().message(), pause.count());
    }
  }
  // A thread of the share is free again, or one fewer target is healthy: a
  // target held back may go now.
  const bool freed = counted || (wasHealthy && !sent) || t.forgotten;
  if (t.forgotten) {
    for (const Item& left : t.queue) release(t, url, left, true);
    setHealth(t, Health::kUntried);
    targets_.erase(url);
  }
  if (freed) wake_.notify_one();
  tellReleased(lock);
  if (outcome_) {
    lock.unlock();
    outcome_(url, static_cast<bool>(sent));
    lock.lock();
  }
  return true;
}

}  // namespace tolva::relay
