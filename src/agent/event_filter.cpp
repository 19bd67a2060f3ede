/*
 * Decides from the event type in a message's JSON body whether the message earns a WAKEUP line, by
 * looking it up in a set of names split from comma-separated text.
 */
#include "agent/event_filter.h"

#include "support/json_reader.h"
#include "support/text.h"

namespace tolva::agent {

EventFilter EventFilter::parse(std::string_view events) {
  EventFilter filter;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = events.find(',', start);
    // For "a, ,b" the pieces are "a", " " and "b"; the blank one trims to nothing, leaving the
    // names a and b.
    std::string_view piece =
        events.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trimSpace(piece);
    if (!piece.empty()) filter.names_.emplace(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

std::string EventFilter::describe() const {
  std::string out;
  for (const std::string& name : names_) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

bool EventFilter::admits(std::string_view body) const {
  // Text such as "," also parses to no names, so it admits every body, even one that is not JSON.
  if (names_.empty()) return true;
  std::string type = eventTypeOf(body);
  return !type.empty() && names_.contains(type);
}

std::string eventTypeOf(std::string_view body) {
  Result<nlohmann::json> doc = parseJson(body);
  if (!doc || !doc->is_object()) return {};
  const nlohmann::json* event = findKey(*doc, "event");
  if (event == nullptr || !event->is_string()) return {};
  return event->get<std::string>();
}

}  // namespace tolva::agent
