// Wall-clock instants with the zone offset they were read or made with, able to
// hold the zero time 0001-01-01T00:00:00Z (which int64 nanoseconds since 1970
// cannot), written and read as RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace tolva {

class TimePoint {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  TimePoint() = default;
  // `unixSeconds` since 1970-01-01T00:00:00Z, 0 <= nanos < 1e9, offset east of UTC.
  TimePoint(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds);

  // The current time, in the machine's local zone offset.
  static TimePoint now();

  bool isZero() const;
  int64_t unixSeconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }
  int32_t offsetSeconds() const { return offset_; }

  // RFC 3339 with fractional seconds up to nanoseconds, trailing zeros removed
  // (no fraction when zero), "Z" for a zero offset, otherwise "+hh:mm"/"-hh:mm".
  std::string rfc3339() const;
  // Parses RFC 3339 (fraction optional, "Z" or "+hh:mm"), keeping the offset.
  static Result<TimePoint> parseRfc3339(std::string_view text);

  // Calendar fields in the time's own offset.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil civil() const;

  // Same instant (offset ignored).
  friend bool operator==(const TimePoint& a, const TimePoint& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  // Exact representation, offset included.
  bool identical(const TimePoint& o) const { return *this == o && offset_ == o.offset_; }
  // b - a in seconds, with fractions, as a long double (years apart still fit).
  friend long double secondsBetween(const TimePoint& a, const TimePoint& b);

 private:
  int64_t seconds_ = kZeroUnixSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos_ = 0;
  int32_t offset_ = 0;

 public:
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
};

}  // namespace tolva
