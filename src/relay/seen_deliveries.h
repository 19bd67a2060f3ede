// The delivery ids seen lately, so that a delivery Forgejo sends again (a
// user pressing "redeliver") is recognised and not passed on twice.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tolva::relay {

inline constexpr std::size_t kSeenDeliveries = 4096;
inline constexpr std::size_t kMaxDeliveryIdLength = 128;

class SeenDeliveries {
 public:
  explicit SeenDeliveries(std::size_t capacity = kSeenDeliveries) : capacity_(capacity) {}
  // True the first time an id is offered, false while it is among the last
  // `capacity` ids. An empty id (a sender without ids) is always new.
  bool firstTime(std::string_view id);
  // Forgets an id again (its delivery was refused after all), so that the
  // forge's next try is taken.
  void forget(std::string_view id);

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> ids_;
};

}  // namespace tolva::relay
