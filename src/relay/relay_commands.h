// The `relay` command family.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/world.h"

namespace tolva::relay {

void attachRelayCommands(CLI::App& root, World& world);

}  // namespace tolva::relay
