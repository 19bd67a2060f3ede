// From a request target to the path that routes match.
#pragma once

#include <string>
#include <string_view>

namespace tolva {

// The path of a request target: absolute form reduced to its path, query cut
// off, percent escapes decoded (an invalid escape is kept as it is); always
// begins with "/".
std::string decodedPath(std::string_view target);

}  // namespace tolva
