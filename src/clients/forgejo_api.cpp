/*
 * Turns a ForgejoCall into an authenticated HTTP request, sends it and sorts the reply into
 * success or error. send() builds the request through request(), which gets its address from
 * url(); the ForgejoConventions given at construction steer the headers and decide which statuses
 * fail. These methods leave the object unchanged, so one instance can serve many calls.
 */
#include "clients/forgejo_api.h"

#include <fmt/format.h>

#include "support/json_writer.h"
#include "support/text.h"

namespace tolva {

Error forgejoStatusError(const HttpResponse& response) {
  return Error(fmt::format("Forgejo returned HTTP {}: {}", response.status, trimSpace(response.body)));
}

// http is kept as a bare pointer and not freed here, so the client must outlive this object.
ForgejoApi::ForgejoApi(std::string baseUrl, std::string token, HttpClient* http,
                       ForgejoConventions conventions)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), http_(http), conventions_(conventions) {}

ForgejoApi ForgejoApi::forHost(const std::string& host, std::string token, HttpClient* http,
                               ForgejoConventions conventions) {
  return ForgejoApi("https://" + host, std::move(token), http, conventions);
}

std::string ForgejoApi::url(std::string_view path) const {
  // The path is joined as given, with no escaping, so a "?" in it starts the query.
  return baseUrl_ + "/api/v1/" + std::string(path);
}

HttpRequest ForgejoApi::request(const ForgejoCall& call) const {
  HttpRequest req;
  req.method = call.method;
  req.url = url(call.path);
  std::pair<std::string, std::string> auth{"Authorization", "token " + token_};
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
  if (response->status >= conventions_.firstFailingStatus) {
    // statusError is null by default, so conventions must set it before a failing status gets
    // here. With kCommandConventions, 299 passes and 300 fails.
    return fail(conventions_.statusError(*response));
  }
  return response;
}

std::string singleKeyObject(const std::string& key, const std::string& value) {
  JsonWriter w;
  w.beginObject().key(key).string(value).endObject();
  return w.take();
}

}  // namespace tolva
