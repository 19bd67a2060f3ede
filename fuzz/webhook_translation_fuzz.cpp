// The relay's intake of a Forgejo webhook delivery: the event headers and the
// payload into the event record, and the signature check on the raw body.
// Input: the X-Forgejo-Event value, a line feed, the X-Forgejo-Event-Type
// value, a line feed, then the body.
//
// Properties:
// - a translated event has a lower-case type name, and the record it is
//   delivered as decodes (as the dispatcher reads it) to the same event;
// - "issue_comment" carries a comment only from a comment payload, and
//   "pull_request_closed" always a status of closed or merged;
// - the body's own signature matches, and no longer does once one byte of
//   the body changes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "events/wakeup_event.h"
#include "fuzz_check.h"
#include "relay/webhook_signature.h"
#include "relay/webhook_translation.h"

namespace {

using tolva::events::WakeupEvent;
namespace events = tolva::events;

bool sameEvent(const events::WakeupEvent& a, const events::WakeupEvent& b) {
  return a.event == b.event && a.repo == b.repo && a.issue == b.issue && a.title == b.title && a.user == b.user &&
         a.comment == b.comment && a.branch == b.branch && a.status == b.status;
}

bool isTypeName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tolva::fuzz::asText(data, size);
  const size_t first = text.find('\n');
  if (first == std::string_view::npos) return 0;
  const size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const tolva::relay::WebhookHeaders headers{std::string(text.substr(0, first)),
                                             std::string(text.substr(first + 1, second - first - 1))};
  const std::string_view body = text.substr(second + 1);

  const std::string sig = tolva::relay::webhookSignature("fuzz-secret", body);
  FUZZ_CHECK(tolva::relay::signatureMatches("fuzz-secret", body, sig), sig);
  if (!body.empty()) {
    std::string changed(body);
    changed[changed.size() / 2] ^= 0x20;
    FUZZ_CHECK(!tolva::relay::signatureMatches("fuzz-secret", changed, sig), changed);
  }

  tolva::Result<events::WakeupEvent> event = tolva::relay::translateWebhook(headers, body);
  if (!event) return 0;
  FUZZ_CHECK(isTypeName(event->event), event->event);
  const std::string encoded = tolva::relay::encodeEvent(*event);
  tolva::Result<events::WakeupEvent> again = tolva::events::decodeWakeupEvent(encoded);
  FUZZ_CHECK(again.has_value(), encoded);
  FUZZ_CHECK(sameEvent(*event, *again), encoded);
  if (event->event == "pull_request_closed") {
    FUZZ_CHECK(event->status == "closed" || event->status == "merged", encoded);
  }
  if (!event->comment.empty()) FUZZ_CHECK(event->event == "issue_comment", encoded);
  return 0;
}
