#include "clients/forgejo_client.h"

#include <fmt/format.h>

#include "support/integer_parse.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/repo_name.h"
#include "support/text.h"
#include "support/url.h"

namespace tolva {
namespace {

// How each family reads a reply.
struct Rules {
  bool acceptJson = true;
  bool contentTypeFirst = false;
  int firstFailingStatus = 300;  // 0: every status is a reply
  bool trimmedForgejoError = true;  // "Forgejo returned HTTP %d: %s" trimmed; else "HTTP %d: %s" as received
  bool firstValueOnly = false;      // decode the first JSON value of the body, not the whole body
  const char* unreadableContext = nullptr;  // wraps a body that cannot be read; nullptr: unchanged
};

Rules rulesOf(ReplyConvention c) {
  switch (c) {
    case ReplyConvention::kCommand:
      return Rules{.unreadableContext = "parsing response"};
    case ReplyConvention::kCi:
      return Rules{.firstFailingStatus = 400, .trimmedForgejoError = false, .firstValueOnly = true};
    case ReplyConvention::kAcknowledgement:
      return Rules{.acceptJson = false, .contentTypeFirst = true, .unreadableContext = "parsing response"};
    case ReplyConvention::kLookup:
      return Rules{.unreadableContext = "reading the reply"};
    case ReplyConvention::kInspect:
      return Rules{.firstFailingStatus = 0};
  }
  return Rules{};
}

Error statusError(const HttpResponse& response, const Rules& rules) {
  if (rules.trimmedForgejoError) {
    return Error(fmt::format("Forgejo returned HTTP {}: {}", response.status, trimSpace(response.body)));
  }
  return Error(fmt::format("HTTP {}: {}", response.status, response.body));
}

// The one reader of a reply's body.
Result<nlohmann::json> readBody(const HttpResponse& response, const Rules& rules) {
  Result<nlohmann::json> doc = rules.firstValueOnly ? parseFirstJsonValue(response.body) : parseJson(response.body);
  if (!doc && rules.unreadableContext != nullptr) return failWrap(rules.unreadableContext, doc.error());
  return doc;
}

Result<RepoComment> decodeRepoComment(const nlohmann::json& v) {
  RepoComment c;
  if (!v.is_object()) return fail(valueTypeError(jsonKind(v), "comment"));
  auto id = getInt64(v, "id");
  auto body = getString(v, "body");
  auto created = getTime(v, "created_at");
  auto updated = getTime(v, "updated_at");
  auto issueUrl = getString(v, "issue_url");
  auto pullUrl = getString(v, "pull_request_url");
  for (const Error* e : {id ? nullptr : &id.error(), body ? nullptr : &body.error(),
                         created ? nullptr : &created.error(), updated ? nullptr : &updated.error(),
                         issueUrl ? nullptr : &issueUrl.error(), pullUrl ? nullptr : &pullUrl.error()}) {
    if (e != nullptr) return fail(*e);
  }
  c.id = *id;
  c.body = std::move(*body);
  c.createdAt = *created;
  c.updatedAt = *updated;
  c.issue = issueNumberOfUrl(*issueUrl);
  if (c.issue == 0) c.issue = issueNumberOfUrl(*pullUrl);
  if (const nlohmann::json* user = findKey(v, "user"); user != nullptr && !user->is_null()) {
    if (!user->is_object()) return fail(fieldTypeError(jsonKind(*user), "user", "user"));
    auto login = getString(*user, "login");
    if (!login) return fail(login.error());
    c.userLogin = std::move(*login);
  }
  return c;
}

}  // namespace

ForgejoClient::ForgejoClient(std::string baseUrl, std::string token, HttpClient* http, ReplyConvention convention)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), http_(http), convention_(convention) {}

ForgejoClient ForgejoClient::forHost(const std::string& host, std::string token, HttpClient* http,
                                     ReplyConvention convention) {
  return ForgejoClient("https://" + host, std::move(token), http, convention);
}

std::string ForgejoClient::url(std::string_view path) const {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return baseUrl_ + "/api/v1/" + std::string(path);
}

HttpRequest ForgejoClient::request(const ForgejoCall& call) const {
  const Rules rules = rulesOf(conventionOf(call));
  HttpRequest req;
  req.method = call.method;
  req.url = url(call.path);
  std::pair<std::string, std::string> auth{"Authorization", "token " + token_};
  if (call.jsonBody && rules.contentTypeFirst) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.push_back(std::move(auth));
  } else {
    req.headers.push_back(std::move(auth));
    if (call.jsonBody) req.headers.emplace_back("Content-Type", "application/json");
  }
  if (rules.acceptJson) req.headers.emplace_back("Accept", "application/json");
  if (call.jsonBody) req.body = *call.jsonBody;
  req.timeout = call.timeout;
  req.maxReplyBytes = call.maxReplyBytes;
  if (call.statusOnly) req.skipBodyBelow = rules.firstFailingStatus;
  return req;
}

Result<HttpResponse> ForgejoClient::send(const ForgejoCall& call) const {
  const Rules rules = rulesOf(conventionOf(call));
  Result<HttpResponse> response = http_->send(request(call));
  if (!response) return fail(response.error());
  if (rules.firstFailingStatus > 0 && response->status >= rules.firstFailingStatus) {
    return fail(statusError(*response, rules));
  }
  return response;
}

Result<nlohmann::json> ForgejoClient::fetchJson(const ForgejoCall& call) const {
  Result<HttpResponse> response = send(call);
  if (!response) return fail(response.error());
  return readBody(*response, rulesOf(conventionOf(call)));
}

Result<std::optional<nlohmann::json>> ForgejoClient::getUnlessMissing(std::string_view path, Error* notFound) const {
  const ForgejoCall call{"GET", std::string(path)};
  const Rules rules = rulesOf(conventionOf(call));
  Result<HttpResponse> response = http_->send(request(call));
  if (!response) return fail(response.error());
  if (response->status == 404) {
    if (notFound != nullptr) *notFound = statusError(*response, rules);
    return std::optional<nlohmann::json>();
  }
  if (rules.firstFailingStatus > 0 && response->status >= rules.firstFailingStatus) {
    return fail(statusError(*response, rules));
  }
  Result<nlohmann::json> doc = readBody(*response, rules);
  if (!doc) return fail(doc.error());
  return std::optional<nlohmann::json>(std::move(*doc));
}

Error ForgejoClient::unreadableReply(const ForgejoCall& call, Error cause) const {
  const Rules rules = rulesOf(conventionOf(call));
  if (rules.unreadableContext == nullptr) return cause;
  return Error::wrap(rules.unreadableContext, std::move(cause));
}

Result<RepoCommentPage> ForgejoClient::listRepoComments(const std::string& repo, const TimePoint& since, int page,
                                                        int limit) const {
  // The name goes into the API path unescaped, next to the token.
  if (Status st = checkRepoName(repo); !st) return fail(st.error());
  ForgejoCall call{"GET", fmt::format("repos/{}/issues/comments?since={}&page={}&limit={}", repo,
                                      queryEscape(since.rfc3339()), page, limit)};
  call.timeout = kListingTimeout;
  call.maxReplyBytes = kListingReplyBytes;
  call.convention = ReplyConvention::kLookup;
  Result<HttpResponse> response = send(call);
  if (!response) return fail(response.error());
  Result<nlohmann::json> doc = readBody(*response, rulesOf(ReplyConvention::kLookup));
  if (!doc) return fail(doc.error());
  RepoCommentPage out;
  if (!doc->is_array() && !doc->is_null()) {
    return fail(unreadableReply(call, valueTypeError(jsonKind(*doc), "[]comment")));
  }
  if (doc->is_array()) {
    for (const nlohmann::json& item : *doc) {
      Result<RepoComment> c = decodeRepoComment(item);
      if (!c) return fail(unreadableReply(call, c.error()));
      out.comments.push_back(std::move(*c));
    }
  }
  if (std::string total = response->header("X-Total-Count"); !total.empty()) {
    if (std::optional<int64_t> n = parseInt64(total); n && *n >= 0) out.totalCount = *n;
  }
  return out;
}

Result<IssueState> ForgejoClient::issueState(const std::string& repo, int64_t number) const {
  if (Status st = checkRepoName(repo); !st) return fail(st.error());
  ForgejoCall call{"GET", fmt::format("repos/{}/issues/{}", repo, number)};
  call.timeout = kListingTimeout;
  call.maxReplyBytes = kListingReplyBytes;
  call.convention = ReplyConvention::kLookup;
  return fetch<IssueState>(call, [](const nlohmann::json& doc) -> Result<IssueState> {
    if (!doc.is_object()) return fail(valueTypeError(jsonKind(doc), "issue"));
    IssueState s;
    auto state = getString(doc, "state");
    if (!state) return fail(state.error());
    s.state = std::move(*state);
    auto title = getString(doc, "title");
    if (!title) return fail(title.error());
    s.title = std::move(*title);
    auto closedAt = getTime(doc, "closed_at");
    if (!closedAt) return fail(closedAt.error());
    s.closedAt = *closedAt;
    const nlohmann::json* pull = findKey(doc, "pull_request");
    if (pull != nullptr && !pull->is_null()) {
      if (!pull->is_object()) return fail(fieldTypeError(jsonKind(*pull), "pull_request", "pull_request"));
      s.pullRequest = true;
      auto merged = getBool(*pull, "merged");
      if (!merged) return fail(merged.error());
      s.merged = *merged;
    }
    return s;
  });
}

std::string singleKeyObject(const std::string& key, const std::string& value) {
  JsonWriter w;
  w.beginObject().key(key).string(value).endObject();
  return w.take();
}

int64_t issueNumberOfUrl(std::string_view url) {
  for (std::string_view marker : {"/issues/", "/pulls/"}) {
    const size_t at = url.rfind(marker);
    if (at == std::string_view::npos) continue;
    std::string_view digits = url.substr(at + marker.size());
    if (digits.empty() || digits.size() > 18) continue;
    int64_t n = 0;
    bool plain = true;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        plain = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (plain && n > 0) return n;
  }
  return 0;
}

}  // namespace tolva
