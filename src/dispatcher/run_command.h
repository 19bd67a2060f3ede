// `dispatcher run` with its outside dependencies replaceable for tests.
#pragma once

#include <functional>
#include <string>

#include "dispatcher/dispatcher_options.h"
#include "support/error.h"

namespace tolva::dispatcher {

struct RunHooks {
  // The LAN address for the callback URL (lanIP by default).
  std::function<Result<std::string>()> lanIP;
};

Status runDispatcherWith(const RunOptions& opts, World& world, const RunHooks& hooks);

}  // namespace tolva::dispatcher
