#include "dispatcher/commenter.h"

#include <fmt/format.h>

#include "forge/forgejo_request.h"
#include "support/repo_name.h"

namespace tolva::dispatcher {
namespace {

// No Accept header, and the token after the content type.
constexpr forge::ForgejoConventions kCommenterConventions{false, true, 300,
                                                          &forge::forgejoStatusError};

}  // namespace

HTTPCommenter::HTTPCommenter(std::string baseURL, std::string token, HttpClient& client)
    : api_(std::move(baseURL), std::move(token), &client, kCommenterConventions) {}

Status HTTPCommenter::postComment(const std::string& repo, int64_t issue, const std::string& body) {
  // The name goes into the API path unescaped, next to the token.
  if (Status st = checkRepoName(repo); !st) return st;
  forge::ForgejoCall call{"POST", fmt::format("repos/{}/issues/{}/comments", repo, issue),
                          forge::singleKeyObject("body", body)};
  call.timeout = kCommentTimeout;
  Result<HttpResponse> response = api_.send(call);
  if (!response) return fail(response.error());
  return ok();
}

}  // namespace tolva::dispatcher
