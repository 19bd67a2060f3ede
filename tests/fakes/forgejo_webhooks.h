// Webhook deliveries as a Forgejo server sends them: payloads shaped like its
// IssueCommentPayload, PullRequestPayload and ActionPayload (trimmed to the
// members a reader may look at, plus a few it should ignore), and the POST
// with Forgejo's delivery headers and HMAC-SHA256 signature.
#pragma once

#include <cstdint>
#include <string>

#include "support/error.h"
#include "support/http_client.h"

namespace tolva::testing {

struct ForgejoDelivery {
  std::string event;      // X-Forgejo-Event: "issue_comment"
  std::string eventType;  // X-Forgejo-Event-Type: "pull_request_comment"
  std::string body;       // the JSON payload
};

// A comment created on an issue (or, with `onPull`, on a pull request).
ForgejoDelivery commentCreated(const std::string& repo, int64_t issue, const std::string& title,
                               const std::string& user, const std::string& comment, bool onPull = false);
// A pull request closed, merged or not.
ForgejoDelivery pullRequestClosed(const std::string& repo, int64_t number, const std::string& title,
                                  const std::string& head, bool merged);
// An Actions run of a push to `branch` that ended: "success", "failure" or
// "recover" (Forgejo sends a recovery right after the success, with the
// same run).
ForgejoDelivery actionRunEnded(const std::string& repo, const std::string& branch, const std::string& outcome);
// The same for a run of an `on: pull_request` workflow: the run's ref is
// refs/pull/N/head, its pretty ref "#N", and the head branch is only in the
// payload of the pull-request event that started it.
ForgejoDelivery pullRequestRunEnded(const std::string& repo, int64_t number, const std::string& head,
                                    const std::string& outcome);
// The same for a run of a pushed tag: its pretty ref is the tag's short name.
ForgejoDelivery tagRunEnded(const std::string& repo, const std::string& tag, const std::string& outcome);
// A pull request closed after its head branch was deleted: head.ref is then
// refs/pull/N/head and the branch name only in head.label.
ForgejoDelivery pullRequestClosedWithoutBranch(const std::string& repo, int64_t number, const std::string& title,
                                               const std::string& head);
// A review submitted: "approved", "rejected" or "comment" (a review of
// comments, and also a single line comment, whose text Forgejo leaves out).
ForgejoDelivery reviewSubmitted(const std::string& repo, int64_t number, const std::string& title,
                                const std::string& reviewer, const std::string& kind, const std::string& body);
// A reply in a review's thread on a line of the diff: Forgejo sends it as a
// comment on the pull request.
ForgejoDelivery reviewThreadReply(const std::string& repo, int64_t number, const std::string& title,
                                  const std::string& user, const std::string& body);
// A push of one commit to a branch.
ForgejoDelivery pushed(const std::string& repo, const std::string& branch);

// POSTs the delivery to `url` with Forgejo's headers (X-Forgejo-* and
// X-Gitea-*); signed with `secret` unless it is empty. `signature`, when not
// empty, is sent instead of the right one.
Result<HttpResponse> sendDelivery(HttpClient& http, const std::string& url, const ForgejoDelivery& delivery,
                                  const std::string& secret, const std::string& deliveryId,
                                  const std::string& signature = "");

}  // namespace tolva::testing
