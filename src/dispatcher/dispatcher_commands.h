#pragma once

#include <CLI/CLI.hpp>

#include "cli/world.h"

namespace tolva::dispatcher {

// Adds `dispatcher` with `run` and `broadcast` to the root.
void attachDispatcherCommands(CLI::App& root, World& world);

}  // namespace tolva::dispatcher
