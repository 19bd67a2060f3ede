// A slot's reports to the dispatcher: "this slot is free" and "this slot
// opened pull request N".
#pragma once

#include <cstdint>
#include <string>

#include "cli/world.h"
#include "support/error.h"
#include "support/http_client.h"

namespace tolva::agent {

// POSTs {"slot":<slot>} to dispatcherURL + "/slot/free" (plain concatenation),
// without a time-out, signed with `secret` (the workstation secret) when it is
// not empty. A transport error comes back unchanged; a status of 300 or more
// is "HTTP %d: %s" with the reply body as received.
Status notifyDispatcherDone(HttpClient& http, const std::string& dispatcherUrl,
                            const std::string& slot, const std::string& secret = {});

// POSTs {"pr":<pr>,"slot":<slot>} to dispatcherURL + "/slot/opened-pr". A
// transport error is "notifying dispatcher: %w"; a status of 300 or more is
// "HTTP %d: %s", not wrapped.
Status notifyOpenedPr(HttpClient& http, const std::string& dispatcherUrl, const std::string& slot,
                      int64_t pr, const std::string& secret = {});

// The slot a report is about: `slotFlag` when not empty, else the working
// directory's slot; "--slot not set and could not auto-detect from path: %w".
Result<std::string> reportingSlot(const std::string& slotFlag, const World& world);

}  // namespace tolva::agent
