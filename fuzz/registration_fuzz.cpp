// The relay's intake of a registration: the record the dispatcher and the
// listeners send, and where its URL may point. Input: the registrant's
// address, a line feed, then the body.
//
// Properties:
// - a registration that decodes encodes to a record that decodes to the
//   same values;
// - its log line shows neither its key nor its token;
// - the target check never lets a URL at the relay's own port on loopback
//   through, with or without --allow-any-target.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "relay/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tolva::fuzz::asText(data, size);
  const size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string peer(text.substr(0, eol));
  tolva::Result<tolva::AgentRegistration> r = tolva::relay::decodeRegistration(text.substr(eol + 1));
  if (!r) return 0;
  const std::string encoded = tolva::agentRegistrationJson(*r);
  tolva::Result<tolva::AgentRegistration> again = tolva::relay::decodeRegistration(encoded);
  FUZZ_CHECK(again.has_value(), encoded);
  FUZZ_CHECK(again->repo == r->repo && again->issue == r->issue && again->branch == r->branch &&
                 again->url == r->url && again->key == r->key && again->token == r->token,
             encoded);
  const std::string logged = tolva::relay::loggedRegistration(*r);
  for (const std::string* secret : {&r->key, &r->token}) {
    const bool elsewhere = r->url.find(*secret) != std::string::npos || r->repo.find(*secret) != std::string::npos ||
                           r->branch.find(*secret) != std::string::npos;
    if (!secret->empty() && !elsewhere) FUZZ_CHECK(logged.find(*secret) == std::string::npos, logged);
  }
  for (bool any : {false, true}) {
    const tolva::relay::TargetRules rules{.relayPort = 18080, .localAddresses = {"10.77.0.1"}, .allowAnyTarget = any};
    (void)tolva::relay::checkTarget(r->url, peer, rules);
    FUZZ_CHECK(!tolva::relay::checkTarget("http://127.0.0.1:18080" + tolva::relay::urlPath(r->url), peer, rules),
               r->url);
  }
  return 0;
}
