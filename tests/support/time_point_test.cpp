/*
 * Checks TimePoint, a moment held as Unix seconds, nanoseconds and an offset from UTC, against
 * fixed texts, a day-by-day calendar and the system clock. Good texts are parsed, compared field
 * by field, written and parsed again; bad ones must give an exact error message. The offset
 * affects the written form, the civil fields and identical(), while equality and isZero() look at
 * the instant alone. The test of the local offset changes TZ for the entire process and restores
 * it.
 */
#include "support/time_point.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

namespace tolva {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  // Counts to the UTC instant, with the offset already taken off: 09:15:02+01:00 is 08:15:02Z, so
  // its value is 3600 less than that of 09:15:02Z.
  int64_t unixSeconds;
  int32_t nanos;
  // Seconds east of UTC, negative to the west: -08:00 is -28800.
  int32_t offset;
  std::string written;  // rfc3339() of the parsed time
};
// Parameterized test names show the case name only.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class TimeParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TimeParseTest, ParsesKeepingOffsetAndWritesBack) {
  const ParseCase& c = GetParam();
  Result<TimePoint> t = TimePoint::parseRfc3339(c.text);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->unixSeconds(), c.unixSeconds);
  EXPECT_EQ(t->nanos(), c.nanos);
  EXPECT_EQ(t->offsetSeconds(), c.offset);
  // The written form can differ from the input, as trailing zeros of the fraction go and a comma
  // becomes a dot.
  EXPECT_EQ(t->rfc3339(), c.written);
  // What is written reads back as the identical time.
  Result<TimePoint> again = TimePoint::parseRfc3339(t->rfc3339());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->identical(*t));
}

// An offset may have 24 hours or 60 minutes. 23:60 is 82800 + 3600 = 86400 seconds and is written
// as +24:00; -24:59 is -(86400 + 3540) = -89940. An offset of -00:00 comes back as Z, and a tenth
// digit of the fraction falls away.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeParseTest,
    ::testing::Values(
        ParseCase{"Utc", "2025-03-01T09:15:02Z", 1740820502, 0, 0, "2025-03-01T09:15:02Z"},
        ParseCase{"PlusOneHourMicros", "2025-03-01T09:15:02.123456+01:00", 1740816902, 123456000,
                  3600, "2025-03-01T09:15:02.123456+01:00"},
        ParseCase{"HalfHourOffset", "2025-06-15T12:00:00+05:30", 1749969000, 0, 19800,
                  "2025-06-15T12:00:00+05:30"},
        ParseCase{"NegativeOffsetLeapDay", "2024-02-29T23:59:59.999999999-08:00", 1709279999,
                  999999999, -28800, "2024-02-29T23:59:59.999999999-08:00"},
        ParseCase{"Epoch", "1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
        ParseCase{"ZeroTime", "0001-01-01T00:00:00Z", TimePoint::kZeroUnixSeconds, 0, 0,
                  "0001-01-01T00:00:00Z"},
        ParseCase{"LastSecondOfYear9999", "9999-12-31T23:59:59.5Z", 253402300799, 500000000, 0,
                  "9999-12-31T23:59:59.5Z"},
        ParseCase{"TrailingFractionZerosTrimmed", "2025-03-01T09:15:02.100Z", 1740820502,
                  100000000, 0, "2025-03-01T09:15:02.1Z"},
        ParseCase{"AllZeroFractionDropped", "2025-03-01T09:15:02.000Z", 1740820502, 0, 0,
                  "2025-03-01T09:15:02Z"},
        // The widest offsets taken, written back in a form that reads again.
        ParseCase{"Offset24Hours59Minutes", "2025-03-01T09:15:02-24:59", 1740910442, 0, -89940,
                  "2025-03-01T09:15:02-24:59"},
        ParseCase{"Offset60Minutes", "2025-03-01T09:15:02+23:60", 1740734102, 0, 86400,
                  "2025-03-01T09:15:02+24:00"},
        ParseCase{"DigitsBeyondNanosDropped", "2025-03-01T09:15:02.1234567891Z", 1740820502,
                  123456789, 0, "2025-03-01T09:15:02.123456789Z"},
        ParseCase{"MinusZeroOffsetIsUtc", "2025-03-01T09:15:02-00:00", 1740820502, 0, 0,
                  "2025-03-01T09:15:02Z"},
        ParseCase{"CommaFraction", "2025-03-01T09:15:02,5Z", 1740820502, 500000000, 0,
                  "2025-03-01T09:15:02.5Z"}),
    [](const auto& info) { return info.param.name; });

struct BadCase {
  const char* name;
  std::string text;
  std::string error;
};
// Parameterized test names show the case name only.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class TimeParseErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(TimeParseErrorTest, Fails) {
  const BadCase& c = GetParam();
  Result<TimePoint> t = TimePoint::parseRfc3339(c.text);
  // On an unexpected success the message shows the time that was parsed.
  ASSERT_FALSE(t.has_value()) << t->rfc3339();
  EXPECT_EQ(t.error().message(), c.error);
}

// A text that does not fit the layout is reported with the unread rest and the layout piece
// expected there, so a bare date fails with "" at "T". A value that fits but is too large names
// its field instead. Offset 24:60 is refused although 24:59 and 23:60 are taken: it equals 25
// hours, and +25:00 would not read back. Input inside a message is quoted, so a stray byte shows
// as an escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeParseErrorTest,
    ::testing::Values(
        BadCase{"Empty", "",
                R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
        BadCase{"NotATime", "yesterday",
                R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
        BadCase{"DateOnly", "2025-03-01",
                R"(parsing time "2025-03-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
        BadCase{"SpaceSeparator", "2025-03-01 09:15:02Z",
                R"(parsing time "2025-03-01 09:15:02Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 09:15:02Z" as "T")"},
        BadCase{"NoZone", "2025-03-01T09:15:02",
                R"(parsing time "2025-03-01T09:15:02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
        BadCase{"OffsetWithoutColon", "2025-03-01T09:15:02+0100",
                R"(parsing time "2025-03-01T09:15:02+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "+0100" as "Z07:00")"},
        BadCase{"LowerCaseZone", "2025-03-01T09:15:02z",
                R"(parsing time "2025-03-01T09:15:02z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
        BadCase{"DotWithoutDigits", "2025-03-01T09:15:02.Z",
                R"(parsing time "2025-03-01T09:15:02.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
        BadCase{"ExtraText", "2025-03-01T09:15:02Zjunk",
                R"(parsing time "2025-03-01T09:15:02Zjunk": extra text: "junk")"},
        BadCase{"Month13", "2025-13-01T00:00:00Z",
                R"(parsing time "2025-13-01T00:00:00Z": month out of range)"},
        BadCase{"February29InCommonYear", "2025-02-29T00:00:00Z",
                R"(parsing time "2025-02-29T00:00:00Z": day out of range)"},
        BadCase{"Hour24", "2025-03-01T24:00:00Z",
                R"(parsing time "2025-03-01T24:00:00Z": hour out of range)"},
        BadCase{"Second60", "2025-03-01T09:15:60Z",
                R"(parsing time "2025-03-01T09:15:60Z": second out of range)"},
        BadCase{"OffsetHourTooLarge", "2025-03-01T09:15:02+25:00",
                R"(parsing time "2025-03-01T09:15:02+25:00": time zone offset hour out of range)"},
        BadCase{"Offset24Hours60Minutes", "9999-12-31T23:59:59.999991-24:60",
                R"(parsing time "9999-12-31T23:59:59.999991-24:60": time zone offset minute out of range)"},
        BadCase{"QuotedInErrors", "\"\xff",
                R"(parsing time "\"\xff" as "2006-01-02T15:04:05Z07:00": cannot parse "\"\xff" as "2006")"}),
    [](const auto& info) { return info.param.name; });

TEST(TimePointTest, WritesNanosTrimmedAndOffsets) {
  // Nanoseconds count forward from the second even before 1970: -1 with 999999999 is the last
  // nanosecond before the epoch. An offset moves only the written clock, so second 0 at -8 hours
  // reads 16:00 on the day before.
  struct {
    TimePoint t;
    std::string want;
  } cases[] = {
      {TimePoint(0, 0, 0), "1970-01-01T00:00:00Z"},
      {TimePoint(0, 500000000, 0), "1970-01-01T00:00:00.5Z"},
      {TimePoint(0, 120000000, 0), "1970-01-01T00:00:00.12Z"},
      {TimePoint(0, 1, 0), "1970-01-01T00:00:00.000000001Z"},
      {TimePoint(0, 0, -8 * 3600), "1969-12-31T16:00:00-08:00"},
      {TimePoint(0, 0, 19800), "1970-01-01T05:30:00+05:30"},
      {TimePoint(0, 0, -12600), "1969-12-31T20:30:00-03:30"},
      {TimePoint(1740816902, 123456000, 3600), "2025-03-01T09:15:02.123456+01:00"},
      {TimePoint(-1, 999999999, 0), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.rfc3339(), c.want);
}

TEST(TimePointTest, ZeroTime) {
  // A default-built time is the start of year 1, not the Unix epoch.
  TimePoint zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.unixSeconds(), TimePoint::kZeroUnixSeconds);
  TimePoint::Civil c = zero.civil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);

  // The zero instant seen from another offset is still zero.
  TimePoint shifted(TimePoint::kZeroUnixSeconds, 0, 3600);
  EXPECT_TRUE(shifted.isZero());
  EXPECT_EQ(shifted.rfc3339(), "0001-01-01T01:00:00+01:00");

  // One nanosecond past the zero instant is enough to be non-zero, and Unix second 0 is an
  // ordinary time.
  EXPECT_FALSE(TimePoint(TimePoint::kZeroUnixSeconds, 1, 0).isZero());
  EXPECT_FALSE(TimePoint(0, 0, 0).isZero());
}

TEST(TimePointTest, EqualityIgnoresOffsetIdenticalDoesNot) {
  TimePoint utc = *TimePoint::parseRfc3339("2025-03-01T08:15:02Z");
  TimePoint cet = *TimePoint::parseRfc3339("2025-03-01T09:15:02+01:00");
  EXPECT_EQ(utc, cet);
  EXPECT_FALSE(utc.identical(cet));
  EXPECT_TRUE(cet.identical(*TimePoint::parseRfc3339("2025-03-01T09:15:02+01:00")));
  // A single nanosecond of difference breaks equality.
  EXPECT_NE(utc, *TimePoint::parseRfc3339("2025-03-01T08:15:02.000000001Z"));
}

// Every day from year 1 to 9999 against a plain day-by-day calendar.
TEST(TimePointTest, CivilDatesMatchDayByDayCalendarForYears1To9999) {
  // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
  auto leap = [](int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); };
  const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t year = 1;
  int month = 1, day = 1;
  int64_t seconds = TimePoint::kZeroUnixSeconds;
  int64_t checked = 0;
  // The date is carried forward by hand while seconds grows by 86400 a day, so the two sides reach
  // each day by independent routes.
  while (year <= 9999) {
    // 12 * 3600 + 34 * 60 + 56 = 45296. A time in the middle of the day also shows whether the
    // split into hour, minute and second holds on both sides of 1970.
    TimePoint t(seconds + 45296, 0, 0);  // 12:34:56
    TimePoint::Civil c = t.civil();
    if (c.year != year || c.month != month || c.day != day || c.hour != 12 || c.minute != 34 ||
        c.second != 56) {
      // FAIL leaves the test at the first wrong day, so one error does not print a line for each
      // day after it.
      FAIL() << "day " << checked << ": got " << c.year << "-" << c.month << "-" << c.day
             << ", want " << year << "-" << month << "-" << day;
    }
    // Writing and parsing is tried on every 101st day only, 36159 of the 3652059 days, while the
    // civil fields are compared on all of them.
    if (checked % 101 == 0) {
      Result<TimePoint> back = TimePoint::parseRfc3339(t.rfc3339());
      ASSERT_TRUE(back.has_value()) << t.rfc3339();
      ASSERT_TRUE(back->identical(t)) << t.rfc3339();
    }
    ++checked;
    seconds += 86400;
    const int length = month == 2 && leap(year) ? 29 : monthDays[month - 1];
    // Carries like an odometer: after December 31 the day becomes 32, which resets it to 1, the
    // month becomes 13, which resets it to 1, and the year goes up.
    if (++day > length) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  // 9999 * 365 + 2424 leap days = 3652059, which also shows that the loop did not stop early.
  EXPECT_EQ(checked, 3652059);  // days in years 1..9999
  EXPECT_EQ(seconds, 253402300800);  // 10000-01-01T00:00:00Z
}

TEST(TimePointTest, CivilUsesOwnOffset) {
  // 23:30 at one hour behind UTC is 00:30 UTC on the next day, so the same instant falls in 2024
  // by its own offset and in 2025 with offset 0.
  TimePoint t = *TimePoint::parseRfc3339("2024-12-31T23:30:00-01:00");
  TimePoint::Civil local = t.civil();
  EXPECT_EQ(local.year, 2024);
  EXPECT_EQ(local.month, 12);
  EXPECT_EQ(local.day, 31);
  EXPECT_EQ(local.hour, 23);
  EXPECT_EQ(local.minute, 30);
  TimePoint::Civil utc = TimePoint(t.unixSeconds(), t.nanos(), 0).civil();
  EXPECT_EQ(utc.year, 2025);
  EXPECT_EQ(utc.month, 1);
  EXPECT_EQ(utc.day, 1);
  EXPECT_EQ(utc.hour, 0);
}

TEST(TimePointTest, SecondsBetween) {
  // 09:00 at +01:00 is 08:00 UTC, so b is 1.5 seconds later. The result is the second argument
  // minus the first and turns negative when they are swapped.
  TimePoint a = *TimePoint::parseRfc3339("2025-03-01T09:00:00+01:00");
  TimePoint b = *TimePoint::parseRfc3339("2025-03-01T08:00:01.5Z");
  EXPECT_DOUBLE_EQ(static_cast<double>(secondsBetween(a, b)), 1.5);
  EXPECT_DOUBLE_EQ(static_cast<double>(secondsBetween(b, a)), -1.5);
  EXPECT_DOUBLE_EQ(static_cast<double>(secondsBetween(TimePoint(), TimePoint(0, 0, 0))),
                   62135596800.0);
  // The nanoseconds of d are smaller than those of c, so the parts have to be combined: 1 second
  // minus 0.8 is 0.2. That has no exact binary form, hence the tolerance.
  TimePoint c(10, 900000000, 0), d(11, 100000000, 0);
  EXPECT_NEAR(static_cast<double>(secondsBetween(c, d)), 0.2, 1e-12);
}

// Runs `body` with TZ set to `tz`, restoring the previous zone afterwards.
template <class F>
void withTimeZone(const char* tz, F body) {
  const char* old = std::getenv("TZ");
  // The text is copied because the pointer from getenv may no longer be valid after setenv.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", tz, 1);
  // Makes the C library read the new TZ; it is needed again after the restore.
  tzset();
  // A fatal assertion inside body returns from body alone, so the restore below still runs.
  body();
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    // A variable that was unset must be removed again, as an empty TZ is not the same as none.
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimePointTest, NowIsCurrentAndInLocalOffset) {
  // POSIX zone strings need no zone database: "XYZ-5:30" is UTC+05:30.
  struct {
    // POSIX counts hours west of UTC, so the sign is the reverse of the offset: ABC+8 gives
    // -28800.
    const char* tz;
    int32_t offset;
  } zones[] = {{"XYZ-5:30", 19800}, {"ABC+8", -28800}, {"UTC0", 0}};
  for (const auto& z : zones) {
    withTimeZone(z.tz, [&] {
      // The clock is read before and after now(), so the result must lie between the two readings.
      const auto before = std::chrono::system_clock::now();
      TimePoint t = TimePoint::now();
      const auto after = std::chrono::system_clock::now();
      EXPECT_EQ(t.offsetSeconds(), z.offset) << z.tz;
      const long double at = static_cast<long double>(t.unixSeconds()) + t.nanos() / 1e9L;
      const auto secs = [](auto tp) {
        return std::chrono::duration<long double>(tp.time_since_epoch()).count();
      };
      // The millisecond on either side leaves room for rounding in the conversion to seconds.
      EXPECT_GE(at, secs(before) - 0.001L);
      EXPECT_LE(at, secs(after) + 0.001L);
      EXPECT_GE(t.nanos(), 0);
      EXPECT_LT(t.nanos(), 1000000000);
    });
  }
}

}  // namespace
}  // namespace tolva
