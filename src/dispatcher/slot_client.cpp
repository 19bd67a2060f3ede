// The identity check and delivery over HTTP.
#include "dispatcher/slot_client.h"

#include <fmt/format.h>

#include "clients/json_post.h"
#include "metrics/dispatcher_metrics.h"
#include "support/json_reader.h"
#include "support/quote.h"
#include "support/text.h"

namespace tolva::dispatcher {

Result<std::string> fetchSlotName(HttpClient& client, const std::string& url,
                                  std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "GET";
  request.url = url + "/healthz";
  request.timeout = timeout;
  request.maxReplyBytes = kServiceReplyBytes;
  Result<HttpResponse> response = client.send(request);
  if (!response) return fail(Error::wrap("healthz unreachable", response.error()));
  if (response->status != 200) return fail(fmt::format("healthz returned {}", response->status));
  // A body that stopped short (the peer closed early or stalled until the
  // time-out) proves nothing about who answered.
  if (response->cutShort) {
    return fail(fmt::format("healthz unreachable: Get {}: reply body cut short", quote(request.url)));
  }
  Result<nlohmann::json> body = parseJson(response->body);
  if (!body || !body->is_object()) return std::string();
  Result<std::string> name = getString(*body, "slot");
  return name ? *name : std::string();
}

Status HttpSlotClient::verifySlotIdentity(const SlotConfig& slot) {
  Result<std::string> name = fetchSlotName(client_, slot.url);
  if (!name) metrics::countFailure(metrics::Failure::kSlotUnreachable);
  if (!name) return fail(name.error());
  // Only a listener that names another slot is refused: a body that does not
  // decode, or names no slot, passes.
  if (name->empty() || *name == slot.name) return ok();
  metrics::countFailure(metrics::Failure::kIdentityMismatch);
  return fail(fmt::format("identity mismatch: expected {}, got {}", quote(slot.name), quote(*name)));
}

Status HttpSlotClient::postToSlot(const SlotConfig& slot, const std::string& message) {
  Result<HttpResponse> response = postJson(client_, {.who = "slot", .url = slot.url + "/wakeup", .body = message,
                                                     .timeout = kSlotTimeout, .trimReply = true,
                                                     .signingKey = secret_});
  if (!response) metrics::countFailure(metrics::Failure::kSlotUnreachable);
  if (!response) return fail(response.error());
  return ok();
}

}  // namespace tolva::dispatcher
