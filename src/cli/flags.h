// Flags with the program's conventions: long names only, and a flag given
// twice keeps its last value. Integer values take a sign and a base prefix
// (0x, 0o, 0b, or a leading 0 for octal) and must fit in 64 bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tolva {

CLI::Option* addStringFlag(CLI::App* cmd, const std::string& name, std::string& value,
                           const std::string& help);
CLI::Option* addIntFlag(CLI::App* cmd, const std::string& name, int64_t& value,
                        const std::string& help);
CLI::Option* addSwitch(CLI::App* cmd, const std::string& name, bool& value,
                       const std::string& help);
// Repeatable; each occurrence is one whole value (no splitting at commas).
CLI::Option* addStringListFlag(CLI::App* cmd, const std::string& name,
                               std::vector<std::string>& values, const std::string& help);

}  // namespace tolva
