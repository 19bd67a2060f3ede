// Stopping slots and the slots' own reports.
#pragma once

#include <cstdint>
#include <string>

namespace tolva::dispatcher {

// The stop message: {"event":"stop","issue":N,"repo":"owner/name"}.
std::string stopMessage(const std::string& repo, int64_t issue);

}  // namespace tolva::dispatcher
