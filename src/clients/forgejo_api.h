// Requests to Forgejo's REST API, one way for every caller: the URL below
// /api/v1/, the token header, the send through an HttpClient, and the
// judging of the reply (a transport error comes back unchanged, a failing
// status as the caller's error text). The forge commands, the CI commands and
// the dispatcher's commenter each keep the headers and error texts their
// users know, through their ForgejoConventions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/http_client.h"

namespace tolva {

// What differs between the callers.
struct ForgejoConventions {
  // Every request carries Accept: application/json.
  bool acceptJson = true;
  // Content-Type goes ahead of Authorization (else after it).
  bool contentTypeFirst = false;
  // Statuses from this one up are failures.
  int firstFailingStatus = 300;
  // The error of a failing status.
  Error (*statusError)(const HttpResponse& response) = nullptr;
};

// "Forgejo returned HTTP %d: %s" with the body trimmed of surrounding white space.
Error forgejoStatusError(const HttpResponse& response);

// The forge commands': JSON accepted; 300 and up fail with forgejoStatusError.
inline constexpr ForgejoConventions kCommandConventions{
    .acceptJson = true, .contentTypeFirst = false, .firstFailingStatus = 300, .statusError = &forgejoStatusError};

// One request, relative to the API root.
struct ForgejoCall {
  std::string method = "GET";
  std::string path;                     // "repos/o/n/issues/3?limit=50", no leading "/"
  std::optional<std::string> jsonBody;  // sent with Content-Type: application/json
  std::optional<std::chrono::milliseconds> timeout;
  int skipBodyBelow = 0;                // see HttpRequest
};

class ForgejoApi {
 public:
  // baseURL: scheme, host and maybe a port ("https://forge.example:3000").
  ForgejoApi(std::string baseUrl, std::string token, HttpClient* http,
             ForgejoConventions conventions);

  // The everyday commands' API on https://<host> (the host may carry a port).
  static ForgejoApi forHost(const std::string& host, std::string token, HttpClient* http,
                            ForgejoConventions conventions = kCommandConventions);

  // <baseURL>/api/v1/<path>
  std::string url(std::string_view path) const;
  // The request as it is sent: Authorization "token <token>", with a body
  // Content-Type "application/json", and Accept "application/json" when the
  // conventions ask for it.
  HttpRequest request(const ForgejoCall& call) const;
  // Sends the request. A transport error is returned unchanged; a failing
  // status gives the conventions' error.
  Result<HttpResponse> send(const ForgejoCall& call) const;

 private:
  std::string baseUrl_;
  std::string token_;
  HttpClient* http_;
  ForgejoConventions conventions_;
};

// Compact JSON object with the one member key:value (e.g. {"body":"..."}).
std::string singleKeyObject(const std::string& key, const std::string& value);

}  // namespace tolva
