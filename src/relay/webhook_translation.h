// From one Forgejo webhook delivery (its event headers and JSON body) to the
// event record that the relay passes on to listeners.
//
//   issue_comment, pull_request_comment (a comment created) -> "issue_comment"
//   pull_request closed                                     -> "pull_request_closed", status closed|merged
//   action_run_success|failure|recover                      -> "action_run", branch and the run's status
//   anything else                                           -> its own type name, with the fields that apply
//
// A comment edited or deleted keeps its kind with the action appended
// ("issue_comment_edited"), so that it never reads as a new comment.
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
