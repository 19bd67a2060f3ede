// What the dispatcher counts, as one-line calls from where it happens. The
// calls count into the DispatcherMetrics that is live (the service's), and do
// nothing when none is: one-shot commands and most tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace tolva::metrics {

class Registry;

// How a /claude comment ended.
enum class Claude { kAssigned, kFollowUp, kPrFollowUp, kQueued, kStopped, kIgnored, kRefused };
// What went wrong.
enum class Failure { kSlotUnreachable, kIdentityMismatch, kCommentFailed, kSaveFailed };

// One delivered event, by its type (the known event kinds; others count as
// "other", so a sender cannot add labels).
void countEvent(std::string_view type);
void countClaude(Claude outcome);
// A queued request handed to a slot.
void countHandOver();
// A request handled through the catch-up from the forge (the relay never
// delivered it).
void countCaughtUp();
void countFailure(Failure kind);
// From the intake of a work request to the slot's answer to its dispatch.
void observeDispatchSeconds(double seconds);
void observeCommentSeconds(double seconds);

// Seconds on the steady clock since construction.
class Stopwatch {
 public:
  Stopwatch();
  double seconds() const;

 private:
  int64_t startNs_;
};

// The dispatcher's families in `registry`; live from construction to
// destruction (one at a time: a second one takes over the counting).
class DispatcherMetrics {
 public:
  explicit DispatcherMetrics(Registry& registry);
  ~DispatcherMetrics();
  DispatcherMetrics(const DispatcherMetrics&) = delete;
  DispatcherMetrics& operator=(const DispatcherMetrics&) = delete;

  // Gauges, set before each scrape.
  void setSlotsBusy(std::size_t n);
  void setQueueLength(std::size_t n);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolva::metrics
