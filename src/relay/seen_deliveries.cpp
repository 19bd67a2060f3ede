/*
 * Recognises a delivery accepted lately, by its id or by its content key. Entries sit in a queue
 * in the order they were added, and two counting maps beside it answer lookups without a scan.
 * Queue, maps and byte total change together under one mutex, which the private methods expect
 * their caller to hold. offer() expires, looks up, then inserts; restore() refills the same
 * structures from saved entries.
 */
#include "relay/seen_deliveries.h"

#include <algorithm>

namespace tolva::relay {
namespace {

int64_t toMs(SeenDeliveries::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void drop(std::unordered_map<std::string, std::size_t>& m, const std::string& v) {
  if (v.empty()) return;
  auto it = m.find(v);
  // The key must go once its count reaches 0: lookups use contains(), so a key left at 0 would
  // still read as seen.
  if (it != m.end() && --it->second == 0) m.erase(it);
}

}  // namespace

void SeenDeliveries::eraseFrontLocked() {
  // This reference points into the queue, so the pop has to come last.
  const SeenEntry& e = order_.front();
  drop(ids_, e.deliveryId);
  drop(keys_, e.contentKey);
  textBytes_ -= e.deliveryId.size() + e.contentKey.size();
  order_.pop_front();
}

void SeenDeliveries::expireLocked(int64_t nowMs) {
  // Only the front is tested, which relies on entries standing oldest first. An age equal to the
  // window still counts as inside: with 24 hours, 86,400,000 ms stays and 86,400,001 ms goes.
  while (!order_.empty() && (order_.size() > capacity_ || nowMs - order_.front().atMs > window_.count())) {
    eraseFrontLocked();
  }
}

void SeenDeliveries::insertLocked(SeenEntry e) {
  if (!e.deliveryId.empty()) ++ids_[e.deliveryId];
  if (!e.contentKey.empty()) ++keys_[e.contentKey];
  textBytes_ += e.deliveryId.size() + e.contentKey.size();
  order_.push_back(std::move(e));
}

SeenDeliveries::Seen SeenDeliveries::offer(std::string_view deliveryId, std::string_view contentKey,
                                           Clock::time_point now) {
  std::string id(deliveryId.substr(0, kMaxDeliveryIdLength));
  std::string key(contentKey.substr(0, kMaxContentKeyLength));
  if (capacity_ == 0 || (id.empty() && key.empty())) return Seen::kNew;
  std::lock_guard lock(mu_);
  const int64_t nowMs = toMs(now);
  expireLocked(nowMs);
  if (!id.empty() && ids_.contains(id)) return Seen::kSameDelivery;
  if (!key.empty() && keys_.contains(key)) return Seen::kSameContent;
  insertLocked(SeenEntry{std::move(id), std::move(key), nowMs});
  // The insertion can leave the queue one over capacity: with 2 allowed and 2 held, the third
  // pushes out the oldest.
  expireLocked(nowMs);
  return Seen::kNew;
}

void SeenDeliveries::forget(std::string_view deliveryId, std::string_view contentKey) {
  const std::string id(deliveryId.substr(0, kMaxDeliveryIdLength));
  const std::string key(contentKey.substr(0, kMaxContentKeyLength));
  if (id.empty() && key.empty()) return;
  std::lock_guard lock(mu_);
  // Usually the newest entry: look from the back.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (it->deliveryId == id && it->contentKey == key) {
      drop(ids_, it->deliveryId);
      drop(keys_, it->contentKey);
      textBytes_ -= it->deliveryId.size() + it->contentKey.size();
      // A reverse iterator's base() is the element after it, so the base() of the next one is the
      // matched entry itself.
      order_.erase(std::next(it).base());
      return;
    }
  }
}

void SeenDeliveries::restore(const std::vector<SeenEntry>& entries, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const int64_t nowMs = toMs(now);
  for (const SeenEntry& e : entries) {
    if (nowMs - e.atMs > window_.count()) continue;
    SeenEntry kept{e.deliveryId.substr(0, kMaxDeliveryIdLength), e.contentKey.substr(0, kMaxContentKeyLength), e.atMs};
    if (kept.deliveryId.empty() && kept.contentKey.empty()) continue;
    // An entry written twice (before and after a compaction) is kept once.
    if ((!kept.deliveryId.empty() && ids_.contains(kept.deliveryId)) ||
        (!kept.contentKey.empty() && keys_.contains(kept.contentKey))) {
      continue;
    }
    insertLocked(std::move(kept));
  }
  expireLocked(nowMs);
}

std::vector<SeenEntry> SeenDeliveries::snapshot() const {
  std::lock_guard lock(mu_);
  return {order_.begin(), order_.end()};
}

std::size_t SeenDeliveries::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::size_t SeenDeliveries::textBytes() const {
  std::lock_guard lock(mu_);
  return textBytes_;
}

}  // namespace tolva::relay
