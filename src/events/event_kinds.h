// The event kinds the relay delivers and the dispatcher acts on: one row per
// kind. Adding a kind is a row here, the relay's translation case that emits
// it, and (when the dispatcher acts on it) its handler.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tolva::events {

enum class EventKind : uint8_t {
  kIssueComment,
  kIssueCommentEdited,
  kIssueCommentDeleted,
  kPullRequestCommentEdited,
  kPullRequestCommentDeleted,
  kPullRequestClosed,
  kActionRun,
  kPullRequestReviewApproved,
  kPullRequestReviewRejected,
  kPullRequestReviewComment,
  kUnknown,  // any other "event" value, the empty one included
};

// What the dispatcher does with an event of the kind.
enum class Handling : uint8_t {
  kIgnore,         // logged as an ignored type
  kClaudeCommand,  // "comment" may carry a /claude command on the issue or pull request
  kStopIssue,      // the work on the issue ends
  kNoteRun,        // logged, nothing else
};

// When handling may wait for the dispatcher's lock, a slot or Forgejo, which
// a server's I/O thread must not: such events run on a worker.
enum class Waits : uint8_t {
  kNever,
  kWithCommand,  // only when the comment holds a /claude command
  kAlways,
};

struct EventKindInfo {
  EventKind kind;
  std::string_view name;  // the record's "event" value
  Handling handling;
  Waits waits;
};

// Every known kind, in EventKind order (kUnknown is not a row).
std::span<const EventKindInfo> eventKinds();

// The row of a record's "event" value, compared exactly (case-sensitive);
// any other value has the row {kUnknown, "", kIgnore, kNever}.
const EventKindInfo& kindNamed(std::string_view name);
// The kind of a record's "event" value.
inline EventKind kindOf(std::string_view name) { return kindNamed(name).kind; }
// The row of a kind.
const EventKindInfo& infoOf(EventKind kind);
// The wire name of a known kind; empty for kUnknown.
std::string_view nameOf(EventKind kind);

// Whether the kind's "comment" is read for a /claude command.
inline bool carriesClaude(const EventKindInfo& k) { return k.handling == Handling::kClaudeCommand; }
inline bool carriesClaude(EventKind kind) { return carriesClaude(infoOf(kind)); }

}  // namespace tolva::events
