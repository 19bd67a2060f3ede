#include "agent/slot_reports.h"

#include "agent/slot_identity.h"
#include "clients/json_post.h"
#include "support/json_writer.h"

namespace tolva::agent {

Status notifyDispatcherDone(HttpClient& http, const std::string& dispatcherUrl,
                            const std::string& slot, const std::string& secret) {
  JsonWriter w;
  w.beginObject().key("slot").string(slot).endObject();
  Result<HttpResponse> resp = postJson(http, {.url = dispatcherUrl + "/slot/free", .body = w.take(),
                                              .signingKey = secret});
  if (!resp) return fail(resp.error());
  return ok();
}

Status notifyOpenedPr(HttpClient& http, const std::string& dispatcherUrl, const std::string& slot,
                      int64_t pr, const std::string& secret) {
  JsonWriter w;
  w.beginObject().key("pr").integer(pr).key("slot").string(slot).endObject();
  Result<HttpResponse> resp = postJson(http, {.url = dispatcherUrl + "/slot/opened-pr", .body = w.take(),
                                              .transportContext = "notifying dispatcher",
                                              .signingKey = secret});
  if (!resp) return fail(resp.error());
  return ok();
}

Result<std::string> reportingSlot(const std::string& slotFlag, const World& world) {
  // A given name is returned unchecked: it need not have the tolva-slot-N form.
  if (!slotFlag.empty()) return slotFlag;
  Result<SlotInfo> info = currentSlotInfo(world);
  if (!info) return failWrap("--slot not set and could not auto-detect from path", info.error());
  return info->name;
}

}  // namespace tolva::agent
