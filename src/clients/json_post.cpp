/*
 * Sends one JSON request and turns a transport error or an unwelcome status into an error text.
 */
#include "clients/json_post.h"

#include <fmt/format.h>

#include "support/text.h"

namespace tolva {

Result<HttpResponse> postJson(HttpClient& http, const JsonPost& post) {
  HttpRequest request;
  request.method = post.method;
  request.url = post.url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = post.body;
  request.timeout = post.timeout;
  if (!post.readReply) {
    request.skipBodyBelow = 300;
    request.maxReplyBytes = kServiceReplyBytes;
  }
  Result<HttpResponse> response = http.send(request);
  if (!response) {
    if (post.transportContext.empty()) return fail(response.error());
    return failWrap(post.transportContext, response.error());
  }
  // Redirects count as failures: 204 is a success, a 302 that arrives here is an error.
  if (response->status < 300) return response;
  // Only a view into response->body, so the response must stay alive until the text is formatted.
  const std::string_view body = post.trimReply ? trimSpace(response->body) : std::string_view(response->body);
  const std::string text = fmt::format("HTTP {}: {}", response->status, body);
  return fail(post.who.empty() ? text : post.who + " returned " + text);
}

}  // namespace tolva
