// The wakeup listener's event filter: which message types produce a WAKEUP
// line. Every message is kept for /pending whatever the filter says.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tolva::agent {

class EventFilter {
 public:
  EventFilter() = default;
  // From the --events text: split at ",", each piece trimmed of white space,
  // empty pieces dropped, duplicates merged.
  static EventFilter parse(std::string_view events);

  bool empty() const { return names_.empty(); }
  // The names in ascending byte order, joined with ",".
  std::string describe() const;
  // Whether a message with this body gets a WAKEUP line: always with an empty
  // filter, otherwise when its event type is one of the names.
  bool admits(std::string_view body) const;

 private:
  std::set<std::string> names_;
};

// The string under the "event" key of a JSON object body ("" when the body is
// not one JSON object or has no string "event").
std::string eventTypeOf(std::string_view body);

}  // namespace tolva::agent
