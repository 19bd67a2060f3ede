/*
 * Converts between calendar text and a count of UTC seconds plus nanoseconds. Parsing consumes the
 * text field by field, turns the date into a day number with daysFromCivil() and takes the zone
 * offset off. Formatting goes the opposite way: civil() adds the offset back and civilFromDays()
 * splits the day number. The offset therefore affects how a moment is written, and
 * secondsBetween() leaves it out.
 */
#include "support/time_point.h"

#include <time.h>

#include <fmt/format.h>

namespace tolva {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Rounds down where C++ division rounds toward zero: second -1 divided by 86400 gives day -1, not
// day 0, which keeps moments before 1970 on the right date.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // lets one month formula serve every year. 1970-01-01 becomes year 1969, with era 4, yoe 369,
  // doy 306 and doe 135080.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                 // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  // An era of 400 years has 146097 days, and 719468 moves the origin from 0000-03-01 to
  // 1970-01-01: 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year;
  int month, day;
};

Date civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                      // [0, 146096]
  // Takes out the leap days passed so far before dividing by 365. On an era's last day, 146096,
  // this is (146096 - 100 + 4 - 1) / 365, which is 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                    // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month 0 is March here, so 10 and 11 are January and February, which the return below puts back
  // into the following calendar year.
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Quotes text in time parse errors: bytes outside printable ASCII as \xNN.
std::string quoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A one- or two-digit number at the start of `s` (exactly two when `fixed`).
bool getNum(std::string_view& s, bool fixed, int& out) {
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// The sign stays outside the padding: -5 at width 4 gives "-0005".
void appendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  out += fmt::format("{:0{}d}", v, width);
}

}  // namespace

// Carries whole seconds out of the nanoseconds so that nanos_ always ends in 0..999999999, for
// negative input too: 10 seconds and -1 nanoseconds become 9 and 999999999.
TimePoint::TimePoint(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds)
    : seconds_(unixSeconds + floorDiv(nanos, 1000000000)),
      nanos_(static_cast<int32_t>(nanos - floorDiv(nanos, 1000000000) * 1000000000)),
      offset_(offsetSeconds) {}

TimePoint TimePoint::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm local{};
  int32_t offset = 0;
  // When the local zone cannot be determined, the offset stays 0 and the time is written as UTC.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return TimePoint(static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), offset);
}

bool TimePoint::isZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

TimePoint::Civil TimePoint::civil() const {
  const int64_t local = seconds_ + offset_;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t secOfDay = local - days * kSecondsPerDay;
  const Date d = civilFromDays(days);
  return Civil{d.year,
               d.month,
               d.day,
               static_cast<int>(secOfDay / 3600),
               static_cast<int>(secOfDay / 60 % 60),
               static_cast<int>(secOfDay % 60)};
}

std::string TimePoint::rfc3339() const {
  const Civil c = civil();
  std::string out;
  // The longest text with a four-digit year: 19 characters of date and time, 10 of fraction and 6
  // of zone.
  out.reserve(35);
  appendPadded(out, c.year, 4);
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute, c.second);
  if (nanos_ != 0) {
    // Padded to nine digits first so that leading zeros survive: 5000000 becomes "005000000" and
    // then ".005".
    std::string frac = fmt::format("{:09d}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
    return out;
  }
  // Whole minutes only; seconds of an offset are not representable here.
  int zone = offset_ / 60;
  // The sign is split off before the division, so that -330 minutes gives "-05:30" and not two
  // negative parts.
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  out += fmt::format("{:02d}:{:02d}", zone / 60, zone % 60);
  return out;
}

Result<TimePoint> TimePoint::parseRfc3339(std::string_view text) {
  std::string_view value = text;
  auto cannotParse = [&](std::string_view rest, std::string_view element) {
    return fail("parsing time " + quoteForError(text) + " as " + quoteForError(kLayout) +
                ": cannot parse " + quoteForError(rest) + " as " + quoteForError(element));
  };
  auto outOfRange = [&](std::string_view what) {
    return fail("parsing time " + quoteForError(text) + ": " + std::string(what) + " out of range");
  };
  auto literal = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };

  if (value.size() < 4 || !isDigit(value, 0) || !isDigit(value, 1) || !isDigit(value, 2) ||
      !isDigit(value, 3))
    return cannotParse(value, "2006");
  const int64_t year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 +
                       (value[3] - '0');
  value.remove_prefix(4);
  if (!literal('-')) return cannotParse(value, "-");

  std::string_view hold = value;
  int month = 0;
  if (!getNum(value, true, month)) return cannotParse(hold, "01");
  if (month < 1 || month > 12) return outOfRange("month");
  if (!literal('-')) return cannotParse(value, "-");

  hold = value;
  int day = 0;
  if (!getNum(value, true, day)) return cannotParse(hold, "02");
  if (!literal('T')) return cannotParse(value, "T");

  hold = value;
  int hour = 0;
  // The hour is the one field that may have a single digit, so "T7:04:05" is read.
  if (!getNum(value, false, hour)) return cannotParse(hold, "15");
  if (hour >= 24) return outOfRange("hour");
  if (!literal(':')) return cannotParse(value, ":");

  hold = value;
  int minute = 0;
  if (!getNum(value, true, minute)) return cannotParse(hold, "04");
  if (minute >= 60) return outOfRange("minute");
  if (!literal(':')) return cannotParse(value, ":");

  hold = value;
  int second = 0;
  if (!getNum(value, true, second)) return cannotParse(hold, "05");
  if (second >= 60) return outOfRange("second");

  // Optional fraction: digits beyond nanoseconds are dropped.
  int32_t nanos = 0;
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1)) {
    size_t n = 1;
    while (isDigit(value, n)) ++n;
    const size_t digits = n - 1;
    // Fills up to nine places with zeros, so ".25" becomes 250000000.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < digits ? value[1 + i] - '0' : 0);
    value.remove_prefix(n);
  }

  // Kept for the error messages, since the zone's six bytes are removed before its digits are
  // checked.
  hold = value;
  int32_t offset = 0;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
  } else {
    if (value.size() < 6 || value[3] != ':') return cannotParse(hold, "Z07:00");
    const char sign = value[0];
    std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    value.remove_prefix(6);
    int hr = 0, mn = 0;
    bool good = getNum(hh, true, hr) && getNum(mm, true, mn);
    // Offsets of 24 hours or 60 minutes are accepted as written, but not
    // both at once: 24:60 is 25 hours, which would be written back as "25:00"
    // and then not read again (a state file saved so would not load).
    if (hr > 24) return outOfRange("time zone offset hour");
    if (mn > 60 || (hr == 24 && mn == 60)) return outOfRange("time zone offset minute");
    // Digits that could not be read left their number at 0, which passes the range checks above
    // and is refused here.
    if (!good || (sign != '+' && sign != '-')) return cannotParse(hold, "Z07:00");
    offset = (hr * 60 + mn) * 60;
    if (sign == '-') offset = -offset;
  }
  if (!value.empty())
    return fail("parsing time " + quoteForError(text) + ": extra text: " + quoteForError(value));
  // The day is checked after everything else, so an error in a later field is reported first.
  // daysIn() indexes by month and relies on the range check made above.
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");

  // The text gives local time, so the offset is subtracted: 01:00:00+01:00 on 1970-01-01 is second
  // 0.
  const int64_t seconds = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                          minute * 60 + second - offset;
  return TimePoint(seconds, nanos, offset);
}

// Positive when `b` is later. Seconds and nanoseconds are subtracted as integers first, and the
// second part may be negative: from 1.9 to 2.1 is 1 - 0.8.
long double secondsBetween(const TimePoint& a, const TimePoint& b) {
  return static_cast<long double>(b.seconds_ - a.seconds_) +
         static_cast<long double>(b.nanos_ - a.nanos_) / 1e9L;
}

}  // namespace tolva
