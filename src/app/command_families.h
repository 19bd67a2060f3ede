// The whole command tree: every command family attached to the root in the
// program's fixed order. The program and the completion generator share it.
#pragma once

#include <CLI/CLI.hpp>

#include "shell/world.h"

namespace tolva {

// Attaches, in order: agent, ci, comment, dispatcher, issue.
void attachAllCommands(CLI::App& root, World& world);

}  // namespace tolva
