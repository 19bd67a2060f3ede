#include "agent/slot_reports.h"

#include <fmt/format.h>

#include "agent/slot_identity.h"
#include "support/json_writer.h"

namespace tolva::agent {
namespace {

Result<HttpResponse> postJson(HttpClient& http, const std::string& url, std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  // A success is decided by the status alone; only an error reply is read.
  req.skipBodyBelow = 300;
  req.maxReplyBytes = kServiceReplyBytes;
  return http.send(req);
}

Error statusError(const HttpResponse& resp) {
  return Error(fmt::format("HTTP {}: {}", resp.status, resp.body));
}

}  // namespace

Status notifyDispatcherDone(HttpClient& http, const std::string& dispatcherURL,
                            const std::string& slot) {
  JsonWriter w;
  w.beginObject().key("slot").string(slot).endObject();
  Result<HttpResponse> resp = postJson(http, dispatcherURL + "/slot/free", w.take());
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) return fail(statusError(*resp));
  return ok();
}

Status notifyOpenedPR(HttpClient& http, const std::string& dispatcherURL, const std::string& slot,
                      int64_t pr) {
  JsonWriter w;
  w.beginObject().key("pr").integer(pr).key("slot").string(slot).endObject();
  Result<HttpResponse> resp = postJson(http, dispatcherURL + "/slot/opened-pr", w.take());
  if (!resp) return failWrap("notifying dispatcher", resp.error());
  if (resp->status >= 300) return fail(statusError(*resp));
  return ok();
}

Result<std::string> reportingSlot(const std::string& slotFlag, const World& world) {
  if (!slotFlag.empty()) return slotFlag;
  Result<SlotInfo> info = currentSlotInfo(world);
  if (!info) return failWrap("--slot not set and could not auto-detect from path", info.error());
  return info->name;
}

}  // namespace tolva::agent
