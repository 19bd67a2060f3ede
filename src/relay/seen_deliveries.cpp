/*
 * A set answers whether an id is known, a deque holds the same ids in arrival order for eviction,
 * and one mutex keeps both in step.
 */
#include "relay/seen_deliveries.h"

#include <iterator>

namespace tolva::relay {

bool SeenDeliveries::firstTime(std::string_view id) {
  if (id.empty() || capacity_ == 0) return true;
  std::lock_guard lock(mu_);
  std::string key(id.substr(0, kMaxDeliveryIdLength));
  if (!ids_.insert(key).second) return false;
  order_.push_back(std::move(key));
  if (order_.size() > capacity_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

void SeenDeliveries::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  const std::string key(id.substr(0, kMaxDeliveryIdLength));
  if (ids_.erase(key) == 0) return;
  // Usually the newest id: look from the back.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (*it == key) {
      // A reverse iterator's base() is one element further on, so next(it).base() is the forward
      // iterator to this id.
      order_.erase(std::next(it).base());
      break;
    }
  }
}

}  // namespace tolva::relay
