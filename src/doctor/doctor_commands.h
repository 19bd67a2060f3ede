// `tolva doctor`: attaches the command to the root.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/world.h"

namespace tolva::doctor {

void attachDoctorCommand(CLI::App& root, World& world);

}  // namespace tolva::doctor
