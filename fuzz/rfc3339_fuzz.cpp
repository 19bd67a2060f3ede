// RFC 3339 times as read from Forgejo replies and the state file.
//
// Properties: a time that parses formats to text that parses to the very same
// time (instant and offset), and that text formats to itself
// (parse -> format -> parse is stable); the formatted text parses to the same
// instant as the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "support/time_point.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tolva::fuzz::asText(data, size);
  tolva::Result<tolva::TimePoint> t = tolva::TimePoint::parseRfc3339(text);
  if (!t) return 0;
  std::string formatted = t->rfc3339();
  tolva::Result<tolva::TimePoint> again = tolva::TimePoint::parseRfc3339(formatted);
  FUZZ_CHECK(again.has_value(), formatted + " -> " + (again ? "" : again.error().message()));
  FUZZ_CHECK(again->identical(*t), formatted + " -> " + again->rfc3339());
  FUZZ_CHECK(again->rfc3339() == formatted, formatted + " -> " + again->rfc3339());
  tolva::TimePoint::Civil a = t->civil();
  tolva::TimePoint::Civil b = again->civil();
  FUZZ_CHECK(a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
                 a.minute == b.minute && a.second == b.second,
             formatted);
  return 0;
}
