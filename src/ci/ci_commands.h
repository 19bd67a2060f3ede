#pragma once

#include <CLI/CLI.hpp>

#include "shell/world.h"

namespace tolva::ci {

// Adds `ci` with `logs` to the root.
void attachCiLogsCommands(CLI::App& root, World& world);
// Builds `workflow` with `list` and `run` and attaches it to the root's child
// whose usage line is "ci" (or to the root when there is none).
void attachWorkflowCommands(CLI::App& root, World& world);

}  // namespace tolva::ci
