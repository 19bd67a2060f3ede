// From one Forgejo webhook delivery (its event headers and JSON body) to the
// event record that the relay passes on to listeners.
//
//   issue_comment, pull_request_comment (a comment created) -> "issue_comment", with the comment and its id
//   pull_request_review_approved|rejected|comment           -> the same type, the review's body as the comment
//   pull_request closed                                     -> "pull_request_closed", status closed|merged
//   action_run_success|failure                              -> "action_run", the run's status
//   action_run_recover                                      -> "action_run", status "recovered"
//   anything else                                           -> its own type name, with the fields that apply
//
// A run of a pull request carries the pull request's number and head branch;
// a run on a tag carries the tag and no branch. A comment edited or deleted
// keeps its kind with the action appended ("issue_comment_edited",
// "pull_request_comment_edited"), so that it never reads as a new comment.
#pragma once

#include <string>
#include <string_view>

#include "events/wakeup_event.h"
#include "support/error.h"

namespace tolva::relay {

struct WebhookHeaders {
  std::string event;      // X-Forgejo-Event (or X-Gitea-Event): "issue_comment"
  std::string eventType;  // X-Forgejo-Event-Type (or X-Gitea-Event-Type): "pull_request_comment"
};

// The event record, or an error for a delivery that is not one: no event
// type, a type that is not a lower-case name, a body that is not a JSON object.
Result<events::WakeupEvent> translateWebhook(const WebhookHeaders& headers, std::string_view body);

// The record as it is delivered: compact JSON.
std::string encodeEvent(const events::WakeupEvent& event);

}  // namespace tolva::relay
