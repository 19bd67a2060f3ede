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

void Deliverer::release(const Item& item) {
  if (item.id != 0 && released_) releasedIds_.push_back(item.id);
}

void Deliverer::tellReleased(std::unique_lock<std::mutex>& lock) {
  if (releasedIds_.empty()) return;
  std::vector<uint64_t> ids = std::move(releasedIds_);
  releasedIds_.clear();
  lock.unlock();
  for (uint64_t id : ids) released_(id);
  lock.lock();
}

void Deliverer::dropOldest(const std::string& url, Target& t, const char* why) {
  // The first item may be in flight; the oldest one waiting is after it.
  const std::size_t index = t.busy ? 1 : 0;
  if (t.queue.size() <= index) return;
  Item& old = t.queue[index];
  queuedBytes_ -= old.body->size();
  --queuedCount_;
  ++t.stats.dropped;
  ++t.dropsUnlogged;
  const auto now = Steady::now();
  if (t.lastDropLine == Steady::time_point{} || now - t.lastDropLine >= std::chrono::seconds(1)) {
    if (t.dropsUnlogged == 1) {
      logger_.print("relay: {} for {}: dropped the oldest waiting event ({})", why, redactedUrl(url), old.label);
    } else {
      logger_.print("relay: {} for {}: dropped the oldest waiting event ({}), {} dropped since the last such line",
                     why, redactedUrl(url), old.label, t.dropsUnlogged);
    }
    t.lastDropLine = now;
    t.dropsUnlogged = 0;
  }
  release(old);
  t.queue.erase(t.queue.begin() + static_cast<std::ptrdiff_t>(index));
}

void Deliverer::enqueue(const std::string& url, std::shared_ptr<const std::string> body, const std::string& label,
                        uint64_t id) {
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    Target& t = targets_[url];
    t.forgotten = false;
    const std::size_t waiting = [&] { return t.queue.size() - (t.busy ? 1 : 0); }();
    if (waiting >= limits_.queuePerTarget) dropOldest(url, t, "queue full");
    while (queuedBytes_ + body->size() > limits_.queuedBytes && t.queue.size() > (t.busy ? 1u : 0u)) {
      dropOldest(url, t, "queued events over the memory bound");
    }
    if (queuedBytes_ + body->size() > limits_.queuedBytes) {
      ++t.stats.dropped;
      logger_.print("relay: queued events over the memory bound: not delivering {} to {}", label, redactedUrl(url));
      release(Item{.id = id});
      tellReleased(lock);
      return;
    }
    queuedBytes_ += body->size();
    ++queuedCount_;
    t.queue.push_back(Item{.body = std::move(body), .label = label, .id = id});
    const bool wakeOne = !t.busy && t.queue.size() == 1;
    // `t` may be gone once the lock was let go.
    tellReleased(lock);
    // A busy target's thread goes on with it; a waiting one has its time.
    if (!wakeOne) return;
  }
  wake_.notify_one();
}

void Deliverer::forget(const std::string& url) {
  std::unique_lock lock(mu_);
  auto it = targets_.find(url);
  if (it == targets_.end()) return;
  Target& t = it->second;
  const std::size_t keep = t.busy ? 1 : 0;
  while (t.queue.size() > keep) {
    queuedBytes_ -= t.queue.back().body->size();
    --queuedCount_;
    release(t.queue.back());
    t.queue.pop_back();
  }
  if (t.busy) {
    t.forgotten = true;
  } else {
    targets_.erase(it);
  }
  tellReleased(lock);
}

std::map<std::string, Deliverer::TargetStats> Deliverer::stats() const {
  std::lock_guard lock(mu_);
  std::map<std::string, TargetStats> out;
  for (const auto& [url, t] : targets_) {
    TargetStats s = t.stats;
    s.queued = t.queue.size();
    out.emplace(url, std::move(s));
  }
  return out;
}

std::size_t Deliverer::queued() const {
  std::lock_guard lock(mu_);
  return queuedCount_;
}

std::map<std::string, Deliverer::Target>::iterator Deliverer::pick(Steady::time_point now,
                                                                   Steady::time_point& wake) {
  wake = Steady::time_point::max();
  if (targets_.empty()) return targets_.end();
  // Start after the target served last, so that every target gets its turn.
  auto start = targets_.upper_bound(lastPicked_);
  auto it = start;
  for (std::size_t n = 0; n < targets_.size(); ++n) {
    if (it == targets_.end()) it = targets_.begin();
    Target& t = it->second;
    if (!t.busy && !t.queue.empty()) {
      if (t.notBefore <= now) return it;
      wake = std::min(wake, t.notBefore);
    }
    ++it;
  }
  return targets_.end();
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
      if (burst >= kBurst || t.notBefore > Steady::now()) {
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
  Item& head = target.queue.front();
  if (head.attempts++ == 0) head.firstAttempt = Steady::now();
  const std::shared_ptr<const std::string> body = head.body;
  lock.unlock();

  Status sent = attempt(url, *body);

  lock.lock();
  // std::map keeps the node in place while other targets come and go, and a
  // busy target is never erased by anyone else.
  Target& t = targets_.find(url)->second;
  t.busy = false;
  Item& item = t.queue.front();
  bool finished = true;
  bool delivered = false;
  if (sent) {
    ++t.stats.delivered;
    delivered = true;
    t.notBefore = Steady::time_point{};
  } else {
    t.stats.lastError = sent.error().message();
    const auto now = Steady::now();
    if (now - item.firstAttempt >= limits_.retryFor || stopping_) {
      ++t.stats.failed;
      logger_.print("relay: delivery of {} to {} failed, giving up after {} attempt(s): {}", item.label,
                     redactedUrl(url), item.attempts, sent.error().message());
    } else {
      finished = false;
      auto pause = limits_.firstPause * (1 << std::min(item.attempts - 1, 16));
      pause = std::min<std::chrono::milliseconds>(pause, limits_.longestPause);
      t.notBefore = now + pause;
      logger_.print("relay: delivery of {} to {} failed (attempt {}): {}; retrying in {} ms", item.label,
                     redactedUrl(url), item.attempts, sent.error().message(), pause.count());
    }
  }
  if (finished) {
    queuedBytes_ -= item.body->size();
    --queuedCount_;
    // Given up only because the relay stops: it waits in the spool for the
    // next start.
    if (delivered || !stopping_) release(item);
    t.queue.pop_front();
  }
  if (t.forgotten) {
    for (const Item& left : t.queue) {
      queuedBytes_ -= left.body->size();
      release(left);
    }
    queuedCount_ -= t.queue.size();
    targets_.erase(url);
  }
  tellReleased(lock);
  if (finished && outcome_) {
    lock.unlock();
    outcome_(url, delivered);
    lock.lock();
  }
  return true;
}

}  // namespace tolva::relay
