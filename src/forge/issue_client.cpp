/*
 * Fetches issues and comments through ForgejoApi and turns the JSON replies into plain records.
 * The get functions build a path, let sendForJson send and parse, and hand the document to a
 * decode function. Decoding runs through decodeRecord, which treats null as an empty record and
 * stops at the first member that fails. Errors from sending pass through unchanged, while decoding
 * errors gain the "parsing response" prefix.
 */
#include "forge/issue_client.h"

#include <fmt/format.h>

#include "clients/forgejo_api.h"
#include "support/json_reader.h"

namespace tolva::forge {
namespace {

// Reads the members of `obj` into `out` with `fill`; null is the empty record.
template <class T, class Fill>
Result<T> decodeRecord(const nlohmann::json& obj, std::string_view what, Fill fill) {
  // The defaults of T are the empty record, so a null issue has number 0 and empty texts. fill
  // gets only the record and reads the JSON through its own capture, which must be the same value
  // as obj.
  T out;
  if (obj.is_null()) return out;
  if (auto st = requireObject(obj, what); !st) return fail(st.error());
  if (auto st = fill(out); !st) return fail(st.error());
  return out;
}

Result<IssueUser> decodeUser(const nlohmann::json& parent) {
  const nlohmann::json* v = findKey(parent, "user");
  // A missing "user" gives the same empty user as an explicit null, which decodeRecord handles
  // below.
  if (v == nullptr) return IssueUser{};
  return decodeRecord<IssueUser>(*v, "user", [&](IssueUser& u) -> Status {
    auto login = getString(*v, "login");
    if (!login) return fail(login.error());
    u.login = *login;
    return ok();
  });
}

// A macro rather than a function, because its return must leave the enclosing lambda, which
// therefore has to return a Status. The do/while makes it a single statement, and r_ makes sure
// expr is evaluated once.
#define TOLVA_READ(target, expr)      \
  do {                                \
    auto r_ = (expr);                 \
    if (!r_) return fail(r_.error()); \
    target = std::move(*r_);          \
  } while (0)

}  // namespace

Result<IssueResponse> decodeIssue(const nlohmann::json& doc) {
  return decodeRecord<IssueResponse>(doc, "issueResponse", [&](IssueResponse& r) -> Status {
    TOLVA_READ(r.number, getInt64(doc, "number"));
    TOLVA_READ(r.title, getString(doc, "title"));
    TOLVA_READ(r.state, getString(doc, "state"));
    TOLVA_READ(r.body, getString(doc, "body"));
    TOLVA_READ(r.user, decodeUser(doc));
    TOLVA_READ(r.createdAt, getTime(doc, "created_at"));
    TOLVA_READ(r.htmlUrl, getString(doc, "html_url"));
    return ok();
  });
}

Result<std::vector<IssueComment>> decodeIssueComments(const nlohmann::json& doc) {
  std::vector<IssueComment> out;
  if (doc.is_null()) return out;
  // Null has already become an empty list above, so an object, for example, fails here with "got
  // object".
  if (!doc.is_array()) {
    return fail(std::string("expected a JSON array of comments, got ") + doc.type_name());
  }
  for (const auto& item : doc) {
    // A null element becomes an empty comment and stays in the list, so the order and count of the
    // reply are kept.
    auto c = decodeRecord<IssueComment>(item, "issueComment", [&](IssueComment& c) -> Status {
      TOLVA_READ(c.id, getInt64(item, "id"));
      TOLVA_READ(c.body, getString(item, "body"));
      TOLVA_READ(c.user, decodeUser(item));
      TOLVA_READ(c.createdAt, getTime(item, "created_at"));
      return ok();
    });
    // One unreadable comment fails the whole list; the ones decoded before it are dropped.
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

#undef TOLVA_READ

Result<nlohmann::json> sendForJson(const ForgejoApi& api, const ForgejoCall& call) {
  auto resp = api.send(call);
  if (!resp) return fail(resp.error());
  auto doc = parseJson(resp->body);
  // Only a parse failure gets the prefix here. Callers can thus pass this function's errors on as
  // they are and wrap just their own decoding errors.
  if (!doc) return failWrap("parsing response", doc.error());
  return std::move(*doc);
}

Result<int64_t> postComment(const ForgejoApi& api, const std::string& repo, int64_t issue,
                            const std::string& text) {
  auto doc = sendForJson(api, {"POST", fmt::format("repos/{}/issues/{}/comments", repo, issue),
                               singleKeyObject("body", text)});
  if (!doc) return fail(doc.error());
  // A JSON null decodes to an empty record.
  if (doc->is_null()) return int64_t{0};
  // Null has to be handled before this check, since it is not an object. The returned id is then
  // 0, which says nothing about a failed post.
  if (auto st = requireObject(*doc, "commentResponse"); !st) {
    return failWrap("parsing response", st.error());
  }
  auto id = getInt64(*doc, "id");
  if (!id) return failWrap("parsing response", id.error());
  return *id;
}

Result<IssueResponse> getIssue(const ForgejoApi& api, const std::string& repo, int64_t number) {
  auto doc = sendForJson(api, {"GET", fmt::format("repos/{}/issues/{}", repo, number)});
  if (!doc) return fail(doc.error());
  auto issue = decodeIssue(*doc);
  if (!issue) return failWrap("parsing response", issue.error());
  return issue;
}

Result<std::vector<IssueComment>> getIssueComments(const ForgejoApi& api, const std::string& repo,
                                                   int64_t number) {
  auto doc =
      sendForJson(api, {"GET", fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number)});
  if (!doc) return fail(doc.error());
  auto comments = decodeIssueComments(*doc);
  if (!comments) return failWrap("parsing response", comments.error());
  return comments;
}

}  // namespace tolva::forge
