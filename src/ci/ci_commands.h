#pragma once

#include <CLI/CLI.hpp>

#include "shell/world.h"

namespace tolva::ci {

// Adds `ci` to the root, with `logs` and `workflow` (`list`, `run`).
void attachCiCommands(CLI::App& root, World& world);

}  // namespace tolva::ci
