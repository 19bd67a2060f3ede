// How much body each of the dispatcher's routes may read.
#pragma once

#include <cstddef>
#include <string>

namespace tolva::dispatcher {

// The body limit to register `path` with (see Dispatcher::Router).
std::size_t routeBodyLimit(const std::string& path);

}  // namespace tolva::dispatcher
