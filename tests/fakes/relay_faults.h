// The relay refusing or hanging, at start and at teardown, as one table that
// every service registering with the relay is run against. Each case starts
// the service as a process against a fake relay of its own and checks the
// outcome common to all of them:
//
//   fault                         outcome
//   ----------------------------  ------------------------------------------------
//   refusing at start (HTTP 503,  "registering with relay: ..." and exit 1; never
//   connection refused)           serves
//   hanging at start              the registration has no time-out: never serves;
//                                 SIGTERM (default action) ends it at once
//   refusing at teardown          the service's "deregister failed" line, exit 0
//   hanging at teardown           the DELETE gives up after 10 s: the failure
//                                 line, then exit 0 within 10 s + margin
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fakes/tolva_process.h"

namespace tolva::testing {

struct RelayFaultTarget {
  // The service's command line against the relay at `relayURL`.
  std::function<ChildOptions(const std::string& relayUrl)> options;
  std::string readyText;             // on standard error once it serves
  std::function<bool()> healthy;     // it answers on its port
  std::string deregisterFailedText;  // on standard error after a failed DELETE
  std::string deregisteredText;      // on standard error only after a successful one ("" if none)
};

struct RelayFault {
  std::string name;
  std::function<void(const RelayFaultTarget&)> check;  // fails the running test on a wrong outcome
};

const std::vector<RelayFault>& relayFaults();

// The usual RelayFaultTarget::options: `base` with the value after its
// "--relay" flag replaced.
std::function<ChildOptions(const std::string& relayUrl)> withRelayFlag(ChildOptions base);

inline void PrintTo(const RelayFault& f, std::ostream* os) { *os << f.name; }

}  // namespace tolva::testing
