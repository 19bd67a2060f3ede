// Where the services of the whole-workstation tests listen. Those tests run
// in a private network of their own (fakes/private_network.h), so the
// services take their usual ports there: the relay 18080, the dispatcher
// 18081, the listeners of tolva-slot-N 19998 + N.
#pragma once

#include <string>

namespace tolva::testing {

// The webhook secret the relay of those tests checks deliveries with.
inline constexpr const char* kWebhookSecret = "e2e-webhook-secret";
inline const std::string kRelay = "http://127.0.0.1:18080";
inline const std::string kDispatcher = "http://127.0.0.1:18081";

}  // namespace tolva::testing
