// The state file: slot assignments, opened pull requests and the queue, kept
// across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "support/error.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

struct persistedSlot {
  std::string Status;
  int64_t AssignedIssue = 0;  // left out when 0
  std::string AssignedRepo;   // left out when empty
  TimePoint AssignedAt;       // always written
  int64_t OpenedPR = 0;       // left out when 0
};

struct dispatcherState {
  // nullopt: "slots" missing or null in the file.
  std::optional<std::map<std::string, persistedSlot>> Slots;
  // nullopt: written as null (an empty queue), or missing/null in the file.
  std::optional<std::vector<queuedWork>> Queue;
};

// The file's bytes: two-space indentation, slot names in ascending byte order,
// no newline after the closing brace; an empty queue is written as null.
std::string encodeState(const dispatcherState& state);

// Decodes the file under the reading rules; a value of the wrong type fails.
Result<dispatcherState> decodeState(std::string_view text);

// Writes `bytes` to `path` whole: a temporary file made exclusively (mkstemp)
// beside it, permission bits `mode`, then renamed over it. The temporary file
// is removed when anything fails. Errors: "write failed: ..." or
// "rename failed: ..." with the system's reason.
Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace tolva::dispatcher
