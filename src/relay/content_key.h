// What a webhook delivery is about, as Forgejo's payload itself names it, so
// that the same change delivered twice (a redelivery under a new delivery id,
// a copy captured and replayed) is recognised whatever its delivery id:
//
//   comments (issue_comment, pull_request_comment)   repository, comment id, action
//                                                     (an edit: and the comment's updated_at)
//   pull_request*                                     repository, number, action, the pull
//                                                     request's updated_at and merged state
//   pull_request_review_*                             repository, number, review id (or its
//                                                     text's digest), type, updated_at
//   action_run_*                                      repository, run id, status
//
// Computed from the raw payload, independent of how it is translated. Other
// events (and payloads that lack the identifying members) have no key: only
// their delivery id tells a repeat.
#pragma once

#include <string>
#include <string_view>

#include "relay/webhook_translation.h"

namespace tolva::relay {

struct ContentKey {
  std::string key;   // "" when the payload names nothing that identifies it
  std::string what;  // for log lines: "comment 8801 created"
};

ContentKey contentKey(const WebhookHeaders& headers, std::string_view body);

}  // namespace tolva::relay
