#include "relay/deliverer.h"

#include <fmt/format.h>

#include <algorithm>

namespace tolva::relay {

Deliverer::Deliverer(HttpClient& http, Logger& logger, DeliveryLimits limits, Outcome outcome, Released released)
    : http_(http), logger_(logger), limits_(limits), outcome_(std::move(outcome)), released_(std::move(released)) {
  threads_.reserve(limits_.threads);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, limits_.threads); ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

Deliverer::~Deliverer() { stop(); }

void Deliverer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void Deliverer::release(const std::string& url, const Item& item, bool tell) {
  Shared& e = *item.event;
  --queuedCount_;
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
    release(url, t.queue.back(), true);
    t.queue.pop_back();
    ++dropped;
  }
  if (t.busy) {
    t.forgotten = true;
  } else {
    targets_.erase(it);
  }
  tellReleased(lock);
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

std::size_t Deliverer::queuedBytes() const {
  std::lock_guard lock(mu_);
  return queuedBytes_;
}

std::map<std::string, Deliverer::Target>::iterator Deliverer::pick(Steady::time_point now,
                                                                   Steady::time_point& wake) {
  wake = Steady::time_point::max();
  if (targets_.empty()) return targets_.end();
  const bool failingMayRun = busyFailing_ < failingShare();
  // Start after the target served last, so that every target gets its turn.
  auto it = targets_.upper_bound(lastPicked_);
  auto untried = targets_.end();
  auto failing = targets_.end();
  for (std::size_t n = 0; n < targets_.size(); ++n, ++it) {
    if (it == targets_.end()) it = targets_.begin();
    Target& t = it->second;
    if (t.busy || t.queue.empty()) continue;
    if (t.notBefore > now) {
      if (t.health != Health::kFailing || failingMayRun) wake = std::min(wake, t.notBefore);
      continue;
    }
    switch (t.health) {
      case Health::kHealthy:
        return it;
      case Health::kUntried:
        if (untried == targets_.end()) untried = it;
        break;
      case Health::kFailing:
        if (failing == targets_.end() && failingMayRun) failing = it;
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
  target.busy = true;
  target.busyFailing = target.health == Health::kFailing;
  if (target.busyFailing) ++busyFailing_;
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
  if (t.busyFailing) {
    t.busyFailing = false;
    --busyFailing_;
  }
  if (sent) {
    ++t.stats.delivered;
    t.stats.lastSuccess = SystemClock::now();
    t.health = Health::kHealthy;
    t.failures = 0;
    t.notBefore = Steady::time_point{};
    release(url, t.queue.front(), true);
    t.queue.pop_front();
  } else {
    ++t.stats.failed;
    t.stats.lastError = sent.error().message();
    t.health = Health::kFailing;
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
  if (t.forgotten) {
    for (const Item& left : t.queue) release(url, left, true);
    targets_.erase(url);
  }
  tellReleased(lock);
  if (outcome_) {
    lock.unlock();
    outcome_(url, static_cast<bool>(sent));
    lock.lock();
  }
  return true;
}

}  // namespace tolva::relay
