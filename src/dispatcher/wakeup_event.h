// The relay's event record: what arrives at the dispatcher's /wakeup and what a
// queued request keeps of the event that carried it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json_writer.h"

namespace tolva::dispatcher {

struct wakeupEvent {
  std::string Event;    // "event"
  std::string Repo;     // "repo"
  int64_t Issue = 0;    // "issue", left out when 0
  std::string Title;    // "title", left out when empty
  std::string User;     // "user", left out when empty
  std::string Comment;  // "comment", left out when empty
  std::string Branch;   // "branch", left out when empty
  std::string Status;   // "status", left out when empty
};

// Writes the event as one JSON object value (members in field order).
void writeWakeupEvent(JsonWriter& w, const wakeupEvent& e);

// Decodes an event from a parsed JSON value under the reading rules: JSON null
// gives the empty event, anything else but an object fails, as does a member
// of the wrong type ("issue" must be an integer).
Result<wakeupEvent> wakeupEventFromJson(const nlohmann::json& v);

// Parses one JSON document (trailing data fails) and decodes it.
Result<wakeupEvent> decodeWakeupEvent(std::string_view text);

}  // namespace tolva::dispatcher
