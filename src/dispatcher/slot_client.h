// The dispatcher's two requests to a slot's wakeup listener.
#pragma once

#include <chrono>
#include <string>

#include "dispatcher/slot_flags.h"
#include "support/error.h"
#include "support/http_client.h"

namespace tolva::dispatcher {

// Every request to a slot is bounded by this, whole exchange.
inline constexpr std::chrono::milliseconds kSlotTimeout{5'000};

// Implementations must be safe for concurrent use.
class SlotClient {
 public:
  virtual ~SlotClient() = default;
  // GET {URL}/healthz: success means the slot counts as reachable. Fails with
  // "healthz unreachable: ...", "healthz returned %d" or
  // "identity mismatch: expected %q, got %q"; a body that does not decode, or
  // names no slot, passes.
  virtual Status verifySlotIdentity(const SlotConfig& slot) = 0;
  // POST {URL}/wakeup with the message as JSON; a status of 300 or more is
  // "slot returned HTTP %d: %s" with the trimmed reply body.
  virtual Status postToSlot(const SlotConfig& slot, const std::string& message) = 0;
};

// GET {URL}/healthz: the slot name that the listener reports, "" when its
// body does not decode or names no slot. Fails with "healthz unreachable: ..."
// or "healthz returned %d".
Result<std::string> fetchSlotName(HttpClient& client, const std::string& url,
                                  std::chrono::milliseconds timeout = kSlotTimeout);

// Over HTTP, each exchange bounded by kSlotTimeout. Messages are signed with
// the workstation secret when one is given.
class HttpSlotClient : public SlotClient {
 public:
  explicit HttpSlotClient(HttpClient& client, std::string secret = {})
      : client_(client), secret_(std::move(secret)) {}
  Status verifySlotIdentity(const SlotConfig& slot) override;
  Status postToSlot(const SlotConfig& slot, const std::string& message) override;

 private:
  HttpClient& client_;
  const std::string secret_;
};

}  // namespace tolva::dispatcher
