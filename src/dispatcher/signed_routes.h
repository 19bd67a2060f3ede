// Which of the dispatcher's routes act only on signed requests, and with
// which key: /wakeup takes the relay's deliveries, signed with the key of the
// dispatcher's own registration; every other route that changes anything
// (/slot/free, /slot/opened-pr, /broadcast, and any route that takes more
// than GET and HEAD) takes this workstation's tolva processes, signed with the
// workstation secret. Routes that only read stay open.
#pragma once

#include <string>
#include <vector>

#include "support/http/route.h"
#include "support/logger.h"
#include "support/request_signature.h"

namespace tolva::dispatcher {

struct RouteKeys {
  std::string workstationSecret;
  std::string relayKey;  // the dispatcher's registration key
  // --insecure-accept-unsigned: a delivery to /wakeup without any signature
  // is taken (the local calls still need theirs).
  bool acceptUnsignedDeliveries = false;
};

// Sets the admission of each route that needs a signature. Refusals are
// logged as "dispatcher: refused request for "/wakeup" from 127.0.0.1: wrong
// signature". `verifier` and `logger` must outlive the routes.
void requireSignatures(std::vector<Route>& routes, const RouteKeys& keys, SignatureVerifier& verifier,
                       Logger& logger);

}  // namespace tolva::dispatcher
