// A read-only description of a built command tree, for tools that must follow
// it exactly (the generated shell completions).
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tolva {

struct FlagView {
  std::string name;         // "--state-file", "-h"
  std::string help;
  bool takesValue = false;  // false for switches
  bool repeatable = false;  // every occurrence is kept (name=URL lists)
};

struct CommandView {
  std::string name;
  std::string usage;                     // the usage line: "opened-pr <pr>"
  std::string shortHelp;
  std::vector<std::string> positionals;  // from the usage line: "[repo]", "<issue>"
  std::vector<FlagView> flags;           // declaration order, help flag first
  std::vector<CommandView> subcommands;  // registration order
};

CommandView describeCommand(const CLI::App& cmd);

}  // namespace tolva
