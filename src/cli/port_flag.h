// The --port flag of the services: a TCP port to listen on, checked before the
// service does anything else (a relay registration made with a port that can
// never be bound would stay behind).
#pragma once

#include <cstdint>

#include "support/error.h"

namespace tolva {

// Fails with "invalid --port N: expected 1 to 65535".
Status checkPortFlag(int64_t port);

}  // namespace tolva
