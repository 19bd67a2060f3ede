/*
 * Turns a ForgejoCall into an authenticated HTTP request, sends it and judges the answer. send
 * builds the request through request and url, passes a transport error on, and turns a status at
 * or above the configured limit into an error. sendForJson adds the JSON parsing, and postComment
 * reads the new id from that. The conventions given at construction decide the header order, the
 * Accept header, the failing status and the error text.
 */
#include "forge/forgejo_request.h"

#include <fmt/format.h>

#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/text.h"

namespace tolva::forge {

Error forgejoStatusError(const HttpResponse& response) {
  return Error(fmt::format("Forgejo returned HTTP {}: {}", response.status, trimSpace(response.body)));
}

// The client is kept as a plain pointer and must outlive this object. baseURL comes without a
// trailing slash, because url adds one.
ForgejoApi::ForgejoApi(std::string baseURL, std::string token, HttpClient* http,
                       ForgejoConventions conventions)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), http_(http), conventions_(conventions) {}

ForgejoApi ForgejoApi::forHost(const std::string& host, std::string token, HttpClient* http,
                               ForgejoConventions conventions) {
  return ForgejoApi("https://" + host, std::move(token), http, conventions);
}

std::string ForgejoApi::url(std::string_view path) const {
  return baseURL_ + "/api/v1/" + std::string(path);
}

HttpRequest ForgejoApi::request(const ForgejoCall& call) const {
  HttpRequest req;
  req.method = call.method;
  req.url = url(call.path);
  std::pair<std::string, std::string> auth{"Authorization", "token " + token_};
  // Content-Type goes ahead of Authorization only when there is a body and the conventions ask for
  // it; a call without a body gets no Content-Type. auth is moved from in just one of the two
  // branches.
  if (call.jsonBody && conventions_.contentTypeFirst) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.push_back(std::move(auth));
  } else {
    req.headers.push_back(std::move(auth));
    if (call.jsonBody) req.headers.emplace_back("Content-Type", "application/json");
  }
  if (conventions_.acceptJson) req.headers.emplace_back("Accept", "application/json");
  if (call.jsonBody) req.body = *call.jsonBody;
  req.timeout = call.timeout;
  req.skipBodyBelow = call.skipBodyBelow;
  return req;
}

Result<HttpResponse> ForgejoApi::send(const ForgejoCall& call) const {
  Result<HttpResponse> response = http_->send(request(call));
  if (!response) return fail(response.error());
  // A passing transport is not enough: the reply reaches the caller only when its status is below
  // the limit.
  if (response->status >= conventions_.firstFailingStatus) {
    return fail(conventions_.statusError(*response));
  }
  return response;
}

std::string singleKeyObject(const std::string& key, const std::string& value) {
  JsonWriter w;
  w.beginObject().key(key).string(value).endObject();
  return w.take();
}

Result<nlohmann::json> sendForJson(const ForgejoApi& api, const ForgejoCall& call) {
  auto resp = api.send(call);
  if (!resp) return fail(resp.error());
  auto doc = parseJson(resp->body);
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
  // From here on Forgejo has already answered with a passing status, so repeating the call after
  // one of these errors may post the comment twice.
  if (auto st = requireObject(*doc, "commentResponse"); !st) {
    return failWrap("parsing response", st.error());
  }
  auto id = getInt64(*doc, "id");
  if (!id) return failWrap("parsing response", id.error());
  return *id;
}

}  // namespace tolva::forge
