/*
 * Checks the text that duration() gives for the time between a run's created and updated stamps. A
 * table pairs both stamps with the wanted text, and one loop copies them into a WorkflowRun and
 * compares.
 */
#include "ci/duration.h"

#include <gtest/gtest.h>

namespace tolva::ci {
namespace {

TimePoint at(const char* rfc3339) {
  auto t = TimePoint::parseRfc3339(rfc3339);
  // EXPECT, because ASSERT cannot be used in a function that returns a value; a bad stamp then
  // comes back as the unset time, which formats as "-".
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(TimePoint());
}

struct DurationCase {
  const char* name;
  TimePoint created, updated;
  const char* want;
};

// The sign is judged after rounding: -0.4 s becomes 0 and prints "0s", while -0.5 s becomes -1 and
// prints "-". Equal stamps print "-", not "0s".
TEST(Duration, FormatsRoundedDifference) {
  const TimePoint start = at("2025-03-01T10:00:00Z");
  const DurationCase cases[] = {
      {"equal stamps", start, start, "-"},
      {"same instant in other zones", at("2025-03-01T10:00:00Z"), at("2025-03-01T12:00:00+02:00"),
       "-"},
      {"created unset", TimePoint(), start, "-"},
      {"updated unset", start, TimePoint(), "-"},
      {"both unset", TimePoint(), TimePoint(), "-"},
      {"seconds only", start, at("2025-03-01T10:00:45Z"), "45s"},
      {"below half a second", start, at("2025-03-01T10:00:00.4Z"), "0s"},
      {"half a second rounds up", start, at("2025-03-01T10:00:00.5Z"), "1s"},
      {"59.6 s rounds into a minute", start, at("2025-03-01T10:00:59.6Z"), "1m00s"},
      {"minutes and seconds", start, at("2025-03-01T10:02:03Z"), "2m03s"},
      {"3723 s", start, at("2025-03-01T11:02:03Z"), "1h02m03s"},
      {"over a day stays in hours", start, at("2025-03-03T10:00:01Z"), "48h00m01s"},
      {"negative", at("2025-03-01T10:00:05Z"), start, "-"},
      {"small negative rounds to zero", at("2025-03-01T10:00:00.4Z"), start, "0s"},
      {"negative half rounds away from zero", at("2025-03-01T10:00:00.5Z"), start, "-"},
      // Beyond what a signed 64-bit count of nanoseconds holds: saturates.
      {"saturates at the longest duration", at("1800-01-01T00:00:00Z"), at("2300-01-01T00:00:00Z"),
       "2562047h47m16s"},
  };
  // In the saturating row 2^63 - 1 ns is 2562047h47m16.85s; the fraction is dropped there, not
  // rounded up to 17s.
  for (const auto& c : cases) {
    WorkflowRun run;
    run.created = c.created;
    run.updated = c.updated;
    EXPECT_EQ(duration(run), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tolva::ci
