#include "dispatcher/forge_listing.h"

#include <fmt/format.h>

#include "dispatcher/token_login.h"
#include "support/integer_parse.h"
#include "support/json_reader.h"
#include "support/repo_name.h"
#include "support/text.h"

namespace tolva::dispatcher {

namespace {

// A page of 50 comments of up to 64 KiB each (Forgejo's own limit on a
// comment is far lower than what fits here).
constexpr std::size_t kMaxListingBytes = 8u << 20;
constexpr std::size_t kMaxIssueBytes = 1u << 20;

Result<nlohmann::json> getJson(const ForgejoApi& api, std::string path, std::size_t maxBytes) {
  ForgejoCall call{"GET", std::move(path)};
  call.timeout = kForgeLookupTimeout;
  Result<HttpResponse> response = api.send(call);
  if (!response) return fail(response.error());
  if (response->body.size() > maxBytes) return fail("reading the reply: too long");
  Result<nlohmann::json> body = parseJson(response->body);
  if (!body) return fail(Error::wrap("reading the reply", body.error()));
  return body;
}

Result<ForgeComment> commentFromJson(const nlohmann::json& v) {
  if (!v.is_object()) return fail("a comment is not a JSON object");
  ForgeComment c;
  auto id = getInt64(v, "id");
  if (!id) return fail(id.error());
  auto issueUrl = getString(v, "issue_url");
  if (!issueUrl) return fail(issueUrl.error());
  auto pullUrl = getString(v, "pull_request_url");
  if (!pullUrl) return fail(pullUrl.error());
  auto body = getString(v, "body");
  if (!body) return fail(body.error());
  auto created = getTime(v, "created_at");
  if (!created) return fail(created.error());
  std::string user;
  if (const nlohmann::json* u = findKey(v, "user"); u && !u->is_null()) {
    if (auto st = requireObject(*u, "user"); !st) return fail(st.error());
    auto login = getString(*u, "login");
    if (!login) return fail(login.error());
    user = std::move(*login);
  }
  c.id = *id;
  c.issueUrl = std::move(*issueUrl);
  c.pullRequestUrl = std::move(*pullUrl);
  c.user = std::move(user);
  c.body = std::move(*body);
  c.createdAt = *created;
  return c;
}

}  // namespace

Result<std::vector<ForgeComment>> ForgejoListing::listRepoComments(const std::string& repo, const TimePoint& since,
                                                                   int page, int limit) {
  if (Status st = checkRepoName(repo); !st) return fail(st.error());
  // Whole seconds in UTC: the forge compares at that resolution, and the
  // text needs no escaping in a query.
  const std::string sinceText = TimePoint(since.unixSeconds(), 0, 0).rfc3339();
  Result<nlohmann::json> v = getJson(
      api_, fmt::format("repos/{}/issues/comments?since={}&page={}&limit={}", repo, sinceText, page, limit),
      kMaxListingBytes);
  if (!v) return fail(v.error());
  if (!v->is_array()) return fail("reading the reply: not a JSON array");
  std::vector<ForgeComment> out;
  out.reserve(v->size());
  for (const nlohmann::json& item : *v) {
    Result<ForgeComment> c = commentFromJson(item);
    if (!c) return fail(Error::wrap("reading the reply", c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

Result<ForgeIssue> ForgejoListing::issueState(const std::string& repo, int64_t number) {
  if (Status st = checkRepoName(repo); !st) return fail(st.error());
  if (number <= 0) return fail(fmt::format("invalid issue number {}", number));
  Result<nlohmann::json> v = getJson(api_, fmt::format("repos/{}/issues/{}", repo, number), kMaxIssueBytes);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("reading the reply: not a JSON object");
  ForgeIssue issue;
  auto state = getString(*v, "state");
  if (!state) return fail(Error::wrap("reading the reply", state.error()));
  auto title = getString(*v, "title");
  if (!title) return fail(Error::wrap("reading the reply", title.error()));
  auto closedAt = getTime(*v, "closed_at");
  if (!closedAt) return fail(Error::wrap("reading the reply", closedAt.error()));
  issue.closedAt = *closedAt;
  issue.state = std::move(*state);
  issue.title = std::move(*title);
  if (const nlohmann::json* pr = findKey(*v, "pull_request"); pr && !pr->is_null()) {
    if (auto st = requireObject(*pr, "pull_request"); !st) return fail(st.error());
    issue.isPull = true;
    auto merged = getBool(*pr, "merged");
    if (!merged) return fail(Error::wrap("reading the reply", merged.error()));
    issue.merged = *merged;
  }
  return issue;
}

int64_t commentIssueNumber(const ForgeComment& c, const std::string& repo) {
  const bool onIssue = !c.issueUrl.empty();
  const std::string_view url = onIssue ? c.issueUrl : c.pullRequestUrl;
  if (url.empty() || (onIssue && !c.pullRequestUrl.empty())) return 0;
  const std::string tail = "/" + repo + (onIssue ? "/issues/" : "/pulls/");
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return 0;
  const std::string_view number = url.substr(slash + 1);
  const size_t head = slash + 1;
  if (head < tail.size() || !equalsIgnoreCase(url.substr(head - tail.size(), tail.size()), tail)) return 0;
  std::optional<int64_t> n = parseInt64(number, IntegerSyntax{.signs = "", .basePrefixes = false});
  if (!n || *n <= 0) return 0;
  return *n;
}

}  // namespace tolva::dispatcher
