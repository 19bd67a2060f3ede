// The deliveries seen lately, by the forge's delivery id and by what their
// payload names (the content key: the same comment, the same pull-request
// change, the same run status), so that a delivery Forgejo sends again (a
// user pressing "redeliver", which sends a new delivery id) or that a relay
// restart would otherwise forget is recognised and not passed on twice. The
// window keeps every entry for `window` unless more than `capacity` arrive in
// that time; the oldest then leave first. The spool keeps the entries on disk
// (restore() gives them back at start).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolva::relay {

inline constexpr std::size_t kSeenDeliveries = 65536;
inline constexpr std::chrono::hours kSeenWindow{24};
inline constexpr std::size_t kMaxDeliveryIdLength = 128;
inline constexpr std::size_t kMaxContentKeyLength = 512;

struct SeenEntry {
  std::string deliveryId;  // "" when the sender gave none
  std::string contentKey;  // "" when the payload names nothing that identifies it
  int64_t atMs = 0;        // when it was accepted, Unix milliseconds
};

class SeenDeliveries {
 public:
  using Clock = std::chrono::system_clock;

  explicit SeenDeliveries(std::size_t capacity = kSeenDeliveries,
                          std::chrono::milliseconds window = kSeenWindow)
      : capacity_(capacity), window_(window) {}

  enum class Seen { kNew, kSameDelivery, kSameContent };
  // kNew (and remembered from now on) unless the delivery id or the content
  // key is in the window. Empty values never match.
  Seen offer(std::string_view deliveryId, std::string_view contentKey, Clock::time_point now = Clock::now());
  // Forgets an entry again (its delivery was refused after all), so that the
  // forge's next try is taken.
  void forget(std::string_view deliveryId, std::string_view contentKey);
  // Takes back entries read from disk, oldest first; expired ones are skipped.
  void restore(const std::vector<SeenEntry>& entries, Clock::time_point now = Clock::now());

  std::vector<SeenEntry> snapshot() const;  // oldest first
  std::size_t size() const;
  // The sum of the entries' text lengths, for the spool's accounting.
  std::size_t textBytes() const;

 private:
  void insertLocked(SeenEntry e);
  void expireLocked(int64_t nowMs);
  void eraseFrontLocked();

  const std::size_t capacity_;
  const std::chrono::milliseconds window_;
  mutable std::mutex mu_;
  std::deque<SeenEntry> order_;
  std::unordered_map<std::string, std::size_t> ids_;   // value: how many entries hold it
  std::unordered_map<std::string, std::size_t> keys_;
  std::size_t textBytes_ = 0;
};

}  // namespace tolva::relay
