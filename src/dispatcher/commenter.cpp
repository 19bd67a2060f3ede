/*
 * Posts one comment on an issue or pull request as a JSON request through the Forgejo client. It
 * hands transport and HTTP errors back to the caller and keeps the timing and failure metrics on
 * the way.
 */
#include "dispatcher/commenter.h"

#include <fmt/format.h>

#include "clients/forgejo_client.h"
#include "metrics/dispatcher_metrics.h"
#include "support/repo_name.h"

namespace tolva::dispatcher {
HttpCommenter::HttpCommenter(std::string baseUrl, std::string token, HttpClient& client)
    : api_(std::move(baseUrl), std::move(token), &client, ReplyConvention::kAcknowledgement) {}

Status HttpCommenter::postComment(const std::string& repo, int64_t issue, const std::string& body) {
  // The name goes into the API path unescaped, next to the token.
  if (Status st = checkRepoName(repo); !st) return st;
  ForgejoCall call{"POST", fmt::format("repos/{}/issues/{}/comments", repo, issue),
                          singleKeyObject("body", body)};
  call.timeout = kCommentTimeout;
  const metrics::Stopwatch posting;
  Result<HttpResponse> response = api_.send(call);
  // Observed before the result is looked at, so failed and timed-out posts count in the timing
  // too. A refused repository name has returned earlier and leaves no metric.
  metrics::observeCommentSeconds(posting.seconds());
  if (!response) metrics::countFailure(metrics::Failure::kCommentFailed);
  if (!response) return fail(response.error());
  return ok();
}

}  // namespace tolva::dispatcher
