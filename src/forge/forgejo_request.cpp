#include "forge/forgejo_request.h"

#include <fmt/format.h>

#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/text.h"

namespace tolva::forge {

std::string forgejoBaseURL(const std::string& host) { return "https://" + host + "/api/v1"; }

std::string forgejoURL(const std::string& host, const std::string& pathAndQuery) {
  return forgejoBaseURL(host) + "/" + pathAndQuery;
}

HttpRequest newGetRequest(const std::string& url, const std::string& token) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Authorization", "token " + token}, {"Accept", "application/json"}};
  return req;
}

HttpRequest newPostRequest(const std::string& url, const std::string& token, std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "token " + token},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  req.body = std::move(body);
  return req;
}

std::string singleKeyObject(const std::string& key, const std::string& value) {
  JsonWriter w;
  w.beginObject().key(key).string(value).endObject();
  return w.take();
}

Result<nlohmann::json> sendForgejoRequest(HttpClient& http, const HttpRequest& request) {
  auto resp = http.send(request);
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) {
    return fail(fmt::format("Forgejo returned HTTP {}: {}", resp->status, trimSpace(resp->body)));
  }
  auto doc = parseJson(resp->body);
  if (!doc) return failWrap("parsing response", doc.error());
  return std::move(*doc);
}

Result<int64_t> postComment(HttpClient& http, const std::string& host, const std::string& repo,
                            int64_t issue, const std::string& text, const std::string& token) {
  std::string url = forgejoURL(host, fmt::format("repos/{}/issues/{}/comments", repo, issue));
  auto doc = sendForgejoRequest(http, newPostRequest(url, token, singleKeyObject("body", text)));
  if (!doc) return fail(doc.error());
  // A JSON null decodes to an empty record.
  if (doc->is_null()) return int64_t{0};
  if (auto st = requireObject(*doc, "commentResponse"); !st) {
    return failWrap("parsing response", st.error());
  }
  auto id = getInt64(*doc, "id");
  if (!id) return failWrap("parsing response", id.error());
  return *id;
}

}  // namespace tolva::forge
