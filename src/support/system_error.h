// System errors in the spelling the program's messages use.
#pragma once

#include <string>

namespace tolva {

// strerror's text with a lower-case first letter: "no such file or directory".
std::string errnoText(int err);

}  // namespace tolva
