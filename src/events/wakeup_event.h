// The relay's event record: what arrives at the dispatcher's /wakeup and what a
// queued request keeps of the event that carried it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json_writer.h"

namespace tolva::events {

struct WakeupEvent {
  std::string event;    // "event"
  std::string repo;     // "repo"
  int64_t issue = 0;    // "issue", left out when 0
  std::string title;    // "title", left out when empty
  std::string user;     // "user", left out when empty
  std::string comment;  // "comment", left out when empty
  std::string branch;   // "branch", left out when empty
  std::string status;   // "status", left out when empty
  int64_t commentId = 0;  // "comment_id", left out when 0: the forge's id of the comment
  std::string tag;        // "tag", left out when empty: the tag a CI run ran on (it has no branch)
};

// Writes the event as one JSON object value (members in field order).
void writeWakeupEvent(JsonWriter& w, const WakeupEvent& e);

// Decodes an event from a parsed JSON value under the reading rules: JSON null
// gives the empty event, anything else but an object fails, as does a member
// of the wrong type ("issue" must be an integer).
Result<WakeupEvent> wakeupEventFromJson(const nlohmann::json& v);

// Parses one JSON document (trailing data fails) and decodes it.
Result<WakeupEvent> decodeWakeupEvent(std::string_view text);

}  // namespace tolva::events
