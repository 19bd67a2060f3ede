/*
 * Holds a compile-time table with one row per known event kind and answers lookups by wire name or
 * by enum value. Names are found by a linear scan; an enum value is itself the row index, which is
 * why the table's order is checked while compiling. A lookup without a match gives one shared
 * fallback row, so callers get a reference to static data and need no null check.
 */
#include "events/event_kinds.h"

#include <array>

namespace tolva::events {
namespace {

using enum EventKind;
using enum Handling;
using enum Waits;

// Review kinds carry the review's body or the line comment's text in
// "comment", so a /claude in a review reads as one on the pull request.
constexpr std::array<EventKindInfo, 10> kKinds = {{
    {kIssueComment, "issue_comment", kClaudeCommand, kWithCommand},
    {kIssueCommentEdited, "issue_comment_edited", kIgnore, kNever},
    {kIssueCommentDeleted, "issue_comment_deleted", kIgnore, kNever},
    {kPullRequestCommentEdited, "pull_request_comment_edited", kIgnore, kNever},
    {kPullRequestCommentDeleted, "pull_request_comment_deleted", kIgnore, kNever},
    {kPullRequestClosed, "pull_request_closed", kStopIssue, kAlways},
    {kActionRun, "action_run", kNoteRun, kNever},
    {kPullRequestReviewApproved, "pull_request_review_approved", kClaudeCommand, kWithCommand},
    {kPullRequestReviewRejected, "pull_request_review_rejected", kClaudeCommand, kWithCommand},
    {kPullRequestReviewComment, "pull_request_review_comment", kClaudeCommand, kWithCommand},
}};

constexpr bool inKindOrder() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  // Also stops the build when a kind is added before kUnknown without its row: ten rows require
  // kUnknown to be 10.
  return kKinds.size() == static_cast<std::size_t>(kUnknown);
}
static_assert(inKindOrder(), "one row per kind, in EventKind order");

constexpr EventKindInfo kUnknownRow{kUnknown, "", kIgnore, kNever};

}  // namespace

std::span<const EventKindInfo> eventKinds() { return kKinds; }

const EventKindInfo& kindNamed(std::string_view name) {
  for (const EventKindInfo& k : kKinds) {
    if (k.name == name) return k;
  }
  return kUnknownRow;
}

const EventKindInfo& infoOf(EventKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // kUnknown is 10, one past the last index 9, so it gets the fallback row, as does a larger value
  // cast to the enum.
  return i < kKinds.size() ? kKinds[i] : kUnknownRow;
}

std::string_view nameOf(EventKind kind) { return infoOf(kind).name; }

}  // namespace tolva::events
