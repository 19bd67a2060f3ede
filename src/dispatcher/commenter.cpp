#include "dispatcher/commenter.h"

#include <fmt/format.h>

#include "support/repo_name.h"
#include "support/text.h"
#include "support/json_writer.h"

namespace tolva::dispatcher {

Status HTTPCommenter::PostComment(const std::string& repo, int64_t issue, const std::string& body) {
  // The name goes into the API path unescaped, next to the token.
  if (Status st = checkRepoName(repo); !st) return st;
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments", BaseURL, repo, issue);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + Token}};
  JsonWriter w;
  w.beginObject().key("body").string(body).endObject();
  request.body = w.take();
  request.timeout = kCommentTimeout;
  Result<HttpResponse> response = Client.send(request);
  if (!response) return fail(response.error());
  if (response->status < 300) return ok();
  return fail(fmt::format("Forgejo returned HTTP {}: {}", response->status,
                          trimSpace(response->body)));
}

}  // namespace tolva::dispatcher
