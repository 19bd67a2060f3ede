#pragma once

#include <CLI/CLI.hpp>

#include "cli/world.h"

namespace tolva::agent {

// Adds `agent` and its subcommands to the root.
void attachAgentCommands(CLI::App& root, World& world);

}  // namespace tolva::agent
