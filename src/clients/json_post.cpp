#include "clients/json_post.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "support/request_signature.h"
#include "support/text.h"

namespace tolva {
namespace {

constexpr std::string_view kReplayedReason = "replayed request";

void sign(HttpRequest& request, const JsonPost& post) {
  SignatureHeaders signature = signRequest(post.signingKey, post.method, urlPathForSigning(post.url), post.body,
                                           unixSeconds(std::chrono::system_clock::now()));
  request.headers.emplace_back(std::string(kTimestampHeader), std::move(signature.timestamp));
  request.headers.emplace_back(std::string(kSignatureHeader), std::move(signature.signature));
}

}  // namespace

Result<HttpResponse> postJson(HttpClient& http, const JsonPost& post) {
  HttpRequest request;
  request.method = post.method;
  request.url = post.url;
  request.headers = {{"Content-Type", "application/json"}};
  if (!post.signingKey.empty()) sign(request, post);
  request.body = post.body;
  request.timeout = post.timeout;
  if (!post.readReply) {
    request.skipBodyBelow = 300;
    request.maxReplyBytes = kServiceReplyBytes;
  }
  Result<HttpResponse> response = http.send(request);
  // The same request signed twice within one second carries the same
  // signature, which the receiver takes only once: a report that repeats an
  // earlier one (`agent done`, then the listener's own at exit) is refused as
  // replayed. It was not acted on; signed again in the next second it is a
  // new request.
  if (response && !post.signingKey.empty() && response->status == 401 &&
      trimSpace(response->body) == kReplayedReason) {
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::seconds>(now) + std::chrono::seconds(1));
    request.headers.resize(1);
    sign(request, post);
    response = http.send(request);
  }
  if (!response) {
    if (post.transportContext.empty()) return fail(response.error());
    return failWrap(post.transportContext, response.error());
  }
  if (response->status < 300) return response;
  const std::string_view body = post.trimReply ? trimSpace(response->body) : std::string_view(response->body);
  const std::string text = fmt::format("HTTP {}: {}", response->status, body);
  return fail(post.who.empty() ? text : post.who + " returned " + text);
}

}  // namespace tolva
