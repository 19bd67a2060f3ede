#include "forge/issue_client.h"

#include <fmt/format.h>

#include "forge/forgejo_request.h"
#include "support/json_reader.h"

namespace tolva::forge {
namespace {

// Reads the members of `obj` into `out` with `fill`; null is the empty record.
template <class T, class Fill>
Result<T> decodeRecord(const nlohmann::json& obj, std::string_view what, Fill fill) {
  T out;
  if (obj.is_null()) return out;
  if (auto st = requireObject(obj, what); !st) return fail(st.error());
  if (auto st = fill(out); !st) return fail(st.error());
  return out;
}

Result<issueUser> decodeUser(const nlohmann::json& parent) {
  const nlohmann::json* v = findKey(parent, "user");
  if (v == nullptr) return issueUser{};
  return decodeRecord<issueUser>(*v, "user", [&](issueUser& u) -> Status {
    auto login = getString(*v, "login");
    if (!login) return fail(login.error());
    u.Login = *login;
    return ok();
  });
}

#define TOLVA_READ(target, expr)      \
  do {                                \
    auto r_ = (expr);                 \
    if (!r_) return fail(r_.error()); \
    target = std::move(*r_);          \
  } while (0)

}  // namespace

Result<issueResponse> decodeIssue(const nlohmann::json& doc) {
  return decodeRecord<issueResponse>(doc, "issueResponse", [&](issueResponse& r) -> Status {
    TOLVA_READ(r.Number, getInt64(doc, "number"));
    TOLVA_READ(r.Title, getString(doc, "title"));
    TOLVA_READ(r.State, getString(doc, "state"));
    TOLVA_READ(r.Body, getString(doc, "body"));
    TOLVA_READ(r.User, decodeUser(doc));
    TOLVA_READ(r.CreatedAt, getTime(doc, "created_at"));
    TOLVA_READ(r.HTMLURL, getString(doc, "html_url"));
    return ok();
  });
}

Result<std::vector<issueComment>> decodeIssueComments(const nlohmann::json& doc) {
  std::vector<issueComment> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return fail(std::string("expected a JSON array of comments, got ") + doc.type_name());
  }
  for (const auto& item : doc) {
    auto c = decodeRecord<issueComment>(item, "issueComment", [&](issueComment& c) -> Status {
      TOLVA_READ(c.ID, getInt64(item, "id"));
      TOLVA_READ(c.Body, getString(item, "body"));
      TOLVA_READ(c.User, decodeUser(item));
      TOLVA_READ(c.CreatedAt, getTime(item, "created_at"));
      return ok();
    });
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

#undef TOLVA_READ

Result<issueResponse> getIssue(const ForgejoApi& api, const std::string& repo, int64_t number) {
  auto doc = sendForJson(api, {"GET", fmt::format("repos/{}/issues/{}", repo, number)});
  if (!doc) return fail(doc.error());
  auto issue = decodeIssue(*doc);
  if (!issue) return failWrap("parsing response", issue.error());
  return issue;
}

Result<std::vector<issueComment>> getIssueComments(const ForgejoApi& api, const std::string& repo,
                                                   int64_t number) {
  auto doc =
      sendForJson(api, {"GET", fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number)});
  if (!doc) return fail(doc.error());
  auto comments = decodeIssueComments(*doc);
  if (!comments) return failWrap("parsing response", comments.error());
  return comments;
}

}  // namespace tolva::forge
