// The one way to call Forgejo's REST API, for every command and service: the
// URL below /api/v1/, the token header, the send through an HttpClient, and
// the one reader of the reply. The call families differ in what their users
// rely on (headers, the first failing status, the error texts, how the body is
// read); each difference is a ReplyConvention, chosen per call family.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/http_client.h"
#include "support/time_point.h"

namespace tolva {

enum class ReplyConvention {
  // `comment` and `issue view`: Authorization, [Content-Type], Accept. Below
  // 300 succeeds and the whole body is one JSON document ("parsing response:
  // %w"); any other status is "Forgejo returned HTTP %d: %s", body trimmed.
  kCommand,
  // The CI commands: the same headers. Below 400 succeeds and the first JSON
  // value of the body is read (the decoder's error unchanged); any other
  // status is "HTTP %d: %s", body as received.
  kCi,
  // The dispatcher's acknowledgement comments: exactly Content-Type then
  // Authorization, no Accept; below 300 succeeds, the reply is not decoded;
  // any other status as kCommand.
  kAcknowledgement,
  // The dispatcher's lookups (its token's login, permissions, the catch-up's
  // listings): headers and statuses as kCommand; the whole body is one JSON
  // document ("reading the reply: %w").
  kLookup,
  // `doctor`: headers as kCommand; every status is a reply for the caller to
  // judge; the body is one JSON document (the decoder's error unchanged).
  kInspect,
};

// One request, relative to the API root.
struct ForgejoCall {
  std::string method = "GET";
  std::string path;                     // "repos/o/n/issues/3", one leading "/" dropped
  std::optional<std::string> jsonBody;  // sent with Content-Type: application/json
  std::optional<std::chrono::milliseconds> timeout;
  // A success is decided by the status alone: its body is neither read nor kept.
  bool statusOnly = false;
  std::size_t maxReplyBytes = kDefaultMaxReplyBytes;
  // The family of this call when it is not the client's own.
  std::optional<ReplyConvention> convention;
};

// A comment of the repository-wide listing.
struct RepoComment {
  int64_t id = 0;
  std::string body;
  std::string userLogin;
  TimePoint createdAt;
  TimePoint updatedAt;
  int64_t issue = 0;  // the issue or pull request it is on; 0 when its URLs name none
};

struct RepoCommentPage {
  std::vector<RepoComment> comments;  // in the server's order
  std::optional<int64_t> totalCount;  // X-Total-Count, when the server sent it
};

struct IssueState {
  std::string state;  // "open" or "closed"
  bool pullRequest = false;
  bool merged = false;  // a pull request that was merged
  std::string title;
  TimePoint closedAt;  // the zero time when not closed (or not given)
};

// The bound on a listing's reply, and the time a listing call may take.
inline constexpr std::size_t kListingReplyBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kListingTimeout{10'000};

class ForgejoClient {
 public:
  // baseUrl: scheme, host and maybe a port ("https://forge.example:3000").
  ForgejoClient(std::string baseUrl, std::string token, HttpClient* http, ReplyConvention convention);
  // The everyday commands' API on https://<host> (the host may carry a port).
  static ForgejoClient forHost(const std::string& host, std::string token, HttpClient* http,
                               ReplyConvention convention);

  ReplyConvention convention() const { return convention_; }

  // <baseUrl>/api/v1/<path> (one leading "/" of path dropped).
  std::string url(std::string_view path) const;
  // The request as it is sent, headers as the call's convention says.
  HttpRequest request(const ForgejoCall& call) const;
  // Sends the request. A transport error comes back unchanged; a failing
  // status gives the convention's error; otherwise the reply as received.
  Result<HttpResponse> send(const ForgejoCall& call) const;
  // send, then the body read as the convention says.
  Result<nlohmann::json> fetchJson(const ForgejoCall& call) const;
  Result<nlohmann::json> get(std::string_view path) const { return fetchJson({"GET", std::string(path)}); }
  // The same, except that a 404 gives nullopt (and its status error in
  // *notFound when given): the server has no such route (an older release)
  // or no such thing.
  Result<std::optional<nlohmann::json>> getUnlessMissing(std::string_view path, Error* notFound = nullptr) const;

  // fetchJson, then `decode` on the document; a failure of decode is reported
  // as the convention reports a body it cannot read.
  template <class T, class Decode>
  Result<T> fetch(const ForgejoCall& call, Decode decode) const {
    Result<nlohmann::json> doc = fetchJson(call);
    if (!doc) return fail(doc.error());
    Result<T> out = decode(*doc);
    if (!out) return fail(unreadableReply(call, out.error()));
    return out;
  }

  // GET repos/<repo>/issues/comments?since=<RFC 3339>&page=<page>&limit=<limit>
  // as a lookup: the repository's comments updated since `since`.
  Result<RepoCommentPage> listRepoComments(const std::string& repo, const TimePoint& since, int page,
                                           int limit) const;
  // GET repos/<repo>/issues/<number> as a lookup: its state and whether it is
  // a pull request.
  Result<IssueState> issueState(const std::string& repo, int64_t number) const;

 private:
  ReplyConvention conventionOf(const ForgejoCall& call) const { return call.convention.value_or(convention_); }
  Error unreadableReply(const ForgejoCall& call, Error cause) const;

  std::string baseUrl_;
  std::string token_;
  HttpClient* http_;
  ReplyConvention convention_;
};

// Compact JSON object with the one member key:value (e.g. {"body":"..."}).
std::string singleKeyObject(const std::string& key, const std::string& value);

// The issue or pull-request number at the end of a web URL (".../issues/12",
// ".../pulls/12"), or 0.
int64_t issueNumberOfUrl(std::string_view url);

}  // namespace tolva
