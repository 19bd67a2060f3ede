#include "cli/port_flag.h"

#include <fmt/format.h>

namespace tolva {

Status checkPortFlag(int64_t port) {
  if (port >= 1 && port <= 65535) return ok();
  return fail(fmt::format("invalid --port {}: expected 1 to 65535", port));
}

}  // namespace tolva
