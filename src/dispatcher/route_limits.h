// How much body each of the dispatcher's routes may read.
#pragma once

#include <cstddef>
#include <string>

#include "support/http_server.h"

namespace tolva::dispatcher {

// The body limit to register `path` with (see Dispatcher::router).
std::size_t routeBodyLimit(const std::string& path);

}  // namespace tolva::dispatcher
