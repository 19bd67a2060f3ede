/*
 * Turns a run's two time stamps into a length, either as table text or as whole seconds. Both
 * forms share roundedSeconds and repeat the same refusals, so a change to one check must be made
 * in the other too, or "-" and nullopt no longer match.
 */
#include "ci/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace tolva::ci {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// updated - created in nanoseconds, saturating at the int64 range the way a
// duration does, then rounded to whole seconds with halves away from zero.
int64_t roundedSeconds(const TimePoint& created, const TimePoint& updated) {
  using Int128 = __int128;
  constexpr Int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr Int128 kMin = std::numeric_limits<int64_t>::min();
  // Widened to 128 bits before subtracting, since nanoseconds overflow int64 after about 292
  // years.
  Int128 d = (Int128(updated.unixSeconds()) - created.unixSeconds()) * kNanosPerSecond +
           (updated.nanos() - created.nanos());
  if (d > kMax) d = kMax;
  if (d < kMin) d = kMin;
  Int128 r = d % kNanosPerSecond;  // same sign as d
  if (r < 0) r = -r;
  Int128 rounded;
  // A remainder of half a second or more moves away from zero: 2.4 s gives 2, 2.5 s gives 3 and
  // -2.5 s gives -3.
  if (r + r < kNanosPerSecond) {
    rounded = d < 0 ? d + r : d - r;
  } else {
    rounded = d < 0 ? d - (kNanosPerSecond - r) : d + (kNanosPerSecond - r);
  }
  // Rounding outwards can step past the range again, so it is clamped once more before narrowing.
  if (rounded > kMax) rounded = kMax;
  if (rounded < kMin) rounded = kMin;
  return static_cast<int64_t>(rounded / kNanosPerSecond);
}

}  // namespace

std::optional<int64_t> durationSeconds(const WorkflowRun& run) {
  if (run.created.isZero() || run.updated.isZero() || run.created == run.updated) return std::nullopt;
  const int64_t total = roundedSeconds(run.created, run.updated);
  // Tested after rounding: -0.4 s becomes 0 and passes, -0.5 s becomes -1 and is refused.
  if (total < 0) return std::nullopt;
  return total;
}

std::string durationBetween(const TimePoint& created, const TimePoint& updated) {
  if (created.isZero() || updated.isZero() || created == updated) return "-";
  int64_t total = roundedSeconds(created, updated);
  if (total < 0) return "-";
  // 3723 s gives 1, 62 % 60 = 2 and 3, so "1h02m03s"; hours are not folded into days.
  int64_t h = total / 3600;
  int64_t m = total / 60 % 60;
  int64_t s = total % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

std::string duration(const WorkflowRun& run) { return durationBetween(run.created, run.updated); }

}  // namespace tolva::ci
