#include "cli/defaults.h"

namespace tolva {

std::string defaultDispatcherUrl() { return "http://127.0.0.1:" + std::to_string(kDefaultDispatcherPort); }

}  // namespace tolva
