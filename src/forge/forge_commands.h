#pragma once

#include <CLI/CLI.hpp>

#include "cli/world.h"

namespace tolva::forge {

// Adds `comment` to the root.
void attachCommentCommand(CLI::App& root, World& world);
// Adds `issue` with `view` to the root.
void attachIssueCommands(CLI::App& root, World& world);

}  // namespace tolva::forge
