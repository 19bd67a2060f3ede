// The forge comments the dispatcher has acted on, so that a comment that
// arrives twice (through the relay and through the catch-up from the forge, or
// twice through the relay) is acted on once; and the catch-up's mark, how far
// the forge's comment listing has been read.
//
// Nothing here locks: the dispatcher keeps both under its lock, so that a
// comment's id enters the state in the same snapshot as the assignment or
// queue change it caused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/time_point.h"

namespace tolva::dispatcher {

// One handled comment, as the state file keeps it under "handled".
struct HandledComment {
  int64_t id = 0;
  TimePoint at;  // when it was handled, on this machine's clock
};

// Where the catch-up stands, under "catch_up_mark": the creation time of the
// newest comment of `repo` it has passed, and the ids it passed with exactly
// that time (the listing's times have whole seconds, so more than one comment
// can share one).
struct CatchUpMark {
  std::string repo;
  TimePoint time;
  std::vector<int64_t> ids;
};

// How much HandledComments keeps: ids handled within `keep`, at most
// `maxEntries` of the newest.
struct HandledLimits {
  std::size_t maxEntries = 10'000;
  std::chrono::seconds keep{std::chrono::hours(25)};
};

// The most ids a mark keeps for its one second.
inline constexpr std::size_t kMarkIdsLimit = 1'000;

class HandledComments {
 public:
  explicit HandledComments(HandledLimits limits = {}) : limits_(limits) {}

  // Starts handling comment `id`: false when it was handled already or is
  // being handled right now (by another delivery of it).
  bool begin(int64_t id);
  // Comment `id` was acted on: it is handled from now on (its handling may
  // still run, until end). Drops what is older than the limits allow, seen
  // from `now`.
  void record(int64_t id, TimePoint now);
  // The handling of `id` that begin started ends. Not recorded by then (the
  // service stops), a later delivery of it is handled again.
  void end(int64_t id);
  bool handled(int64_t id) const { return ids_.contains(id); }
  // Between begin and end.
  bool inHandling(int64_t id) const { return inProgress_.contains(id); }
  std::size_t size() const { return order_.size(); }

  // Takes back what a state file kept, dropping what the limits no longer
  // allow, seen from `now`.
  void restore(const std::vector<HandledComment>& entries, TimePoint now);
  // Each kept id's encoded entry, oldest first, for the state file.
  std::vector<std::shared_ptr<const std::string>> fragments() const;

 private:
  struct Entry {
    HandledComment comment;
    std::shared_ptr<const std::string> fragment;
  };
  void add(HandledComment c);
  void prune(TimePoint now);

  HandledLimits limits_;
  std::deque<Entry> order_;             // oldest first
  std::unordered_set<int64_t> ids_;     // those of order_
  std::set<int64_t> inProgress_;
};

// The entry of one handled comment inside the file's "handled" array, on one
// line: {"id": 7, "at": "2025-03-01T09:15:02Z"} (whole seconds).
std::shared_ptr<const std::string> encodeHandledFragment(const HandledComment& c);
// The mark as the value of "catch_up_mark", indented for its place.
std::string encodeMarkFragment(const CatchUpMark& mark);

}  // namespace tolva::dispatcher
