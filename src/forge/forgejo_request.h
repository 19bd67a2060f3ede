// The conventions of every Forgejo REST request of the everyday commands, and
// the result handling of the comment and issue requests.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/world.h"
#include "support/error.h"
#include "support/http_client.h"

namespace tolva::forge {

// "https://" + host + "/api/v1". The host goes in unchanged, so it may carry a port.
std::string forgejoBaseURL(const std::string& host);

// "https://<host>/api/v1/<pathAndQuery>" (pathAndQuery without a leading "/").
std::string forgejoURL(const std::string& host, const std::string& pathAndQuery);

// A GET with Authorization "token <token>" and Accept "application/json".
HttpRequest newGetRequest(const std::string& url, const std::string& token);

// A POST of `body` with Authorization "token <token>", Content-Type
// "application/json" and Accept "application/json".
HttpRequest newPostRequest(const std::string& url, const std::string& token, std::string body);

// Compact JSON object with the one member key:value (e.g. {"body":"..."}).
std::string singleKeyObject(const std::string& key, const std::string& value);

// Sends a comment or issue request and applies their result handling: a
// transport error is returned unchanged; a status of 300 or above gives
// "Forgejo returned HTTP %d: %s" with the body trimmed of surrounding white
// space; otherwise the body is parsed as exactly one JSON document, a failure
// giving "parsing response: <cause>".
Result<nlohmann::json> sendForgejoRequest(HttpClient& http, const HttpRequest& request);

// POST repos/<repo>/issues/<issue>/comments with {"body": text}; the new
// comment's id.
Result<int64_t> postComment(HttpClient& http, const std::string& host, const std::string& repo,
                            int64_t issue, const std::string& text, const std::string& token);

}  // namespace tolva::forge
