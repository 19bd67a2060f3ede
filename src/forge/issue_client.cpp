/*
 * Sends the issue and comment requests through the shared client and turns the JSON replies into
 * records. Each request hands the client a method, a path and a decoder, and the client's result
 * is returned as it is. The decoders share one helper for null and non-object values, then read
 * their members one at a time and stop at the first error, so a caller gets a whole record or an
 * error, not a partly filled one.
 */
#include "forge/issue_client.h"

#include <fmt/format.h>

#include "clients/forgejo_client.h"
#include "clients/forgejo_records.h"
#include "support/json_reader.h"

namespace tolva::forge {
namespace {

// Reads the members of `obj` into `out` with `fill`; null is the empty record.
template <class T, class Fill>
Result<T> decodeRecord(const nlohmann::json& obj, std::string_view what, Fill fill) {
  T out;
  if (obj.is_null()) return out;
  if (auto st = requireObject(obj, what); !st) return fail(st.error());
  // fill receives only the record and reads the JSON through its own capture, so that capture must
  // be the same value as obj; otherwise the null and object checks above would cover a different
  // value.
  if (auto st = fill(out); !st) return fail(st.error());
  return out;
}

Result<IssueUser> decodeUser(const nlohmann::json& parent) {
  // A missing "user" and a null one both end as a user with an empty login; the first is handled
  // here, the second by decodeRecord.
  const nlohmann::json* v = findKey(parent, "user");
  if (v == nullptr) return IssueUser{};
  return decodeRecord<IssueUser>(*v, "user", [&](IssueUser& u) -> Status {
    auto login = getString(*v, "login");
    if (!login) return fail(login.error());
    u.login = *login;
    return ok();
  });
}

}  // namespace

Result<IssueResponse> decodeIssue(const nlohmann::json& doc) {
  // The members are read in this order, so a reply with both a bad "number" and a bad "title"
  // reports the number.
  return decodeRecord<IssueResponse>(doc, "issueResponse", [&](IssueResponse& r) -> Status {
    if (auto st = readField(getInt64(doc, "number"), r.number); !st) return st;
    if (auto st = readField(getString(doc, "title"), r.title); !st) return st;
    if (auto st = readField(getString(doc, "state"), r.state); !st) return st;
    if (auto st = readField(getString(doc, "body"), r.body); !st) return st;
    if (auto st = readField(decodeUser(doc), r.user); !st) return st;
    if (auto st = readField(getTime(doc, "created_at"), r.createdAt); !st) return st;
    if (auto st = readField(getString(doc, "html_url"), r.htmlUrl); !st) return st;
    return ok();
  });
}

Result<std::vector<IssueComment>> decodeIssueComments(const nlohmann::json& doc) {
  std::vector<IssueComment> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return fail(std::string("expected a JSON array of comments, got ") + doc.type_name());
  }
  for (const auto& item : doc) {
    // A null element becomes a comment with id 0 and empty text instead of being skipped, so the
    // list keeps the array's length and order.
    auto c = decodeRecord<IssueComment>(item, "issueComment", [&](IssueComment& c) -> Status {
      if (auto st = readField(getInt64(item, "id"), c.id); !st) return st;
      if (auto st = readField(getString(item, "body"), c.body); !st) return st;
      if (auto st = readField(decodeUser(item), c.user); !st) return st;
      if (auto st = readField(getTime(item, "created_at"), c.createdAt); !st) return st;
      return ok();
    });
    // One bad element fails the whole list; the comments decoded before it are dropped.
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<int64_t> postComment(const ForgejoClient& api, const std::string& repo, int64_t issue,
                            const std::string& text) {
  // The repository goes into the path unescaped, slash included, so callers pass a checked
  // owner/name: "a/b" and 7 give repos/a/b/issues/7/comments.
  return api.fetch<int64_t>(
      {"POST", fmt::format("repos/{}/issues/{}/comments", repo, issue), singleKeyObject("body", text)},
      [](const nlohmann::json& doc) -> Result<int64_t> {
        // A JSON null decodes to an empty record.
        if (doc.is_null()) return int64_t{0};
        if (auto st = requireObject(doc, "commentResponse"); !st) return fail(st.error());
        return getInt64(doc, "id");
      });
}

Result<IssueResponse> getIssue(const ForgejoClient& api, const std::string& repo, int64_t number) {
  return api.fetch<IssueResponse>({"GET", fmt::format("repos/{}/issues/{}", repo, number)}, decodeIssue);
}

Result<std::vector<IssueComment>> getIssueComments(const ForgejoClient& api, const std::string& repo,
                                                   int64_t number) {
  return api.fetch<std::vector<IssueComment>>(
      {"GET", fmt::format("repos/{}/issues/{}/comments", repo, number)}, decodeIssueComments);
}

}  // namespace tolva::forge
