#include "dispatcher/signed_routes.h"

#include <algorithm>

#include "support/http/signed_admission.h"
#include "support/quote.h"

namespace tolva::dispatcher {
namespace {

// A route that takes any method but GET and HEAD, or any method at all, may
// change something; only those that say they take nothing else stay open.
bool onlyReads(const Route& route) {
  return !route.methods.empty() && std::all_of(route.methods.begin(), route.methods.end(), [](const std::string& m) {
    return m == "GET" || m == "HEAD";
  });
}

}  // namespace

void requireSignatures(std::vector<Route>& routes, const RouteKeys& keys, SignatureVerifier& verifier,
                       Logger& logger) {
  auto refused = [&logger](const std::string& peer, const std::string& path, std::string_view reason) {
    logger.print("dispatcher: refused request for {} from {}: {}", quote(path), peer, reason);
  };
  for (Route& route : routes) {
    // Health answers any method and changes nothing.
    if (route.path == "/healthz" || onlyReads(route)) continue;
    SignedAdmission admission{.verifier = &verifier, .refused = refused};
    if (route.path == "/wakeup") {
      admission.keys = {keys.relayKey};
      admission.acceptUnsigned = keys.acceptUnsignedDeliveries;
    } else {
      admission.keys = {keys.workstationSecret};
    }
    route.admit = requireSignature(std::move(admission));
  }
}

}  // namespace tolva::dispatcher
