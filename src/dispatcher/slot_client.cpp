// The identity check and delivery over HTTP.
#include "dispatcher/slot_client.h"

#include <fmt/format.h>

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
  HttpRequest request;
  request.method = "POST";
  request.url = slot.url + "/wakeup";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = message;
  request.timeout = kSlotTimeout;
  // A success is decided by the status alone; only an error reply is read.
  request.skipBodyBelow = 300;
  request.maxReplyBytes = kServiceReplyBytes;
  Result<HttpResponse> response = client_.send(request);
  if (!response || response->status >= 300) metrics::countFailure(metrics::Failure::kSlotUnreachable);
  if (!response) return fail(response.error());
  if (response->status < 300) return ok();
  return fail(fmt::format("slot returned HTTP {}: {}", response->status, trimSpace(response->body)));
}

}  // namespace tolva::dispatcher
