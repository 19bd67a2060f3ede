// The identity check and delivery over HTTP.
#include "dispatcher/slot_client.h"

#include <fmt/format.h>

#include "clients/json_post.h"
#include "support/json_reader.h"
#include "support/quote.h"
#include "support/text.h"

namespace tolva::dispatcher {

Status HttpSlotClient::verifySlotIdentity(const SlotConfig& slot) {
  HttpRequest request;
  request.method = "GET";
  request.url = slot.url + "/healthz";
  request.timeout = kSlotTimeout;
  request.maxReplyBytes = kServiceReplyBytes;
  Result<HttpResponse> response = client_.send(request);
  if (!response) return fail(Error::wrap("healthz unreachable", response.error()));
  if (response->status != 200) return fail(fmt::format("healthz returned {}", response->status));
  // A body that stopped short (the peer closed early or stalled until the
  // time-out) proves nothing about who answered.
  if (response->cutShort) {
    return fail(fmt::format("healthz unreachable: Get {}: reply body cut short", quote(request.url)));
  }
  // Only a listener that names another slot is refused: a body that does not
  // decode, or names no slot, passes.
  Result<nlohmann::json> body = parseJson(response->body);
  if (!body || !body->is_object()) return ok();
  Result<std::string> name = getString(*body, "slot");
  if (!name || name->empty() || *name == slot.name) return ok();
  return fail(fmt::format("identity mismatch: expected {}, got {}", quote(slot.name), quote(*name)));
}

Status HttpSlotClient::postToSlot(const SlotConfig& slot, const std::string& message) {
  Result<HttpResponse> response = postJson(client_, {.who = "slot", .url = slot.url + "/wakeup", .body = message,
                                                     .timeout = kSlotTimeout, .trimReply = true});
  if (!response) return fail(response.error());
  return ok();
}

}  // namespace tolva::dispatcher
