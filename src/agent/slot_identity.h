// A slot's identity from its worktree path: the directory tolva-slot-N gives
// the slot name (the whole directory name) and the wakeup listener's port
// (N + 19998).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/world.h"
#include "support/error.h"

namespace tolva::agent {

struct SlotInfo {
  std::string name;  // e.g. "tolva-slot-3"
  int64_t port = 0;  // e.g. 20001; not checked against the valid port range
};

inline constexpr int64_t kSlotPortBase = 19998;

// The nearest element of `path` (itself first, then its parents) named
// tolva-slot-N with N > 0, or "not inside a tolva-slot-N worktree (current path: %s)".
Result<SlotInfo> slotInfoFromPath(std::string_view path);

// slotInfoFromPath of the working directory; "getting working directory: %w"
// when that cannot be determined.
Result<SlotInfo> currentSlotInfo(const World& world);

}  // namespace tolva::agent
