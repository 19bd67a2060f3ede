// The state file's format: slot assignments, opened pull requests and the
// queue, as kept across restarts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatcher/handled_comments.h"
#include "dispatcher/slot_table.h"
#include "support/error.h"
#include "support/json_writer.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

struct PersistedSlot {
  std::string status;
  int64_t assignedIssue = 0;  // left out when 0
  std::string assignedRepo;   // left out when empty
  TimePoint assignedAt;       // always written
  int64_t openedPr = 0;       // left out when 0
};

// One slot's state or one queued request, as the state file and the control
// API (/slots, /queue) write them; null reads as the empty record.
Result<PersistedSlot> persistedSlotFromJson(const nlohmann::json& v);
Result<QueuedWork> queuedWorkFromJson(const nlohmann::json& v);

// A comment the dispatcher posted and still expects back from the forge
// (see RememberingCommenter), under "own_comments".
struct RememberedComment {
  std::string repo;
  int64_t issue = 0;
  std::string body;
  TimePoint postedAt;
};

// The five state fields of a slot, as saved.
PersistedSlot persistedSlotOf(const SlotState& s);

// A slot's five members in their order, "assigned_issue", "assigned_repo"
// and "opened_pr" left out when empty: the state file and /slots write them
// alike.
void writeSlotMembers(JsonWriter& w, const PersistedSlot& p);

// The whole file.
struct PersistedState {
  // nullopt: "slots" missing or null in the file.
  std::optional<std::map<std::string, PersistedSlot>> slots;
  // nullopt: written as null (an empty queue), or missing/null in the file.
  std::optional<std::vector<QueuedWork>> queue;
  // nullopt: missing or null in the file; written only when not empty.
  std::optional<std::vector<RememberedComment>> ownComments;
  // nullopt: missing or null in the file; written only when not empty.
  std::optional<std::vector<HandledComment>> handled;
  // nullopt: missing or null in the file, or not written.
  std::optional<CatchUpMark> mark;
};

// Decodes the file under the reading rules; a value of the wrong type fails.
Result<PersistedState> decodeState(std::string_view text);

// One queued request as it appears inside the file's "queue" array (indented
// for its place there), made once per request and shared by the snapshots.
std::shared_ptr<const std::string> encodeQueuedFragment(const QueuedWork& q);
// One remembered comment as it appears inside "own_comments", made once.
std::shared_ptr<const std::string> encodeRememberedFragment(const RememberedComment& c);

// What one save writes: the slots copied and the queue's fragments shared.
// `seq` numbers the snapshots in the order they were taken.
struct StateSnapshot {
  uint64_t seq = 0;
  std::map<std::string, PersistedSlot> slots;
  std::vector<std::shared_ptr<const std::string>> queue;
  std::vector<std::shared_ptr<const std::string>> ownComments;
  std::vector<std::shared_ptr<const std::string>> handled;
  std::string mark;  // encodeMarkFragment; empty: none
};

// A snapshot of the table (seq left 0). Requests without a fragment get one.
StateSnapshot snapshotOf(const SlotTable& t);
// A decoded file as a snapshot, to write it back.
StateSnapshot snapshotOf(const PersistedState& state);

// The file's bytes, as pieces to be written in order without joining them:
// two-space indentation, slot names in ascending byte order, an empty queue
// written as null, no newline after the closing brace. The pieces point into
// the snapshot's fragments and into `storage`, which must outlive them.
std::vector<std::string_view> snapshotPieces(const StateSnapshot& snapshot, std::string& storage);

}  // namespace tolva::dispatcher
