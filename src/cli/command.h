// Building the command tree on CLI11: groups and leaf commands with their
// usage lines, argument-count rules with the program's own messages, actions
// that return errors as values, and running the tree over a command line.
// Flags are added with cli/flags.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "support/error.h"

namespace tolva {

// An action's error, carried through the parser to the entry point.
class CommandError : public CLI::ParseError {
 public:
  explicit CommandError(const tolva::Error& e) : CLI::ParseError("CommandError", e.message(), 1) {}
};

enum class ArgRule {
  kAny,          // any number; the action does not read them
  kExactly1,     // "accepts 1 arg(s), received N"
  kBetween1And2  // "accepts between 1 and 2 arg(s), received N"
};

struct CommandText {
  std::string usage;      // "comment [repo] <issue>": the first word is the name
  std::string shortHelp;  // one line
  std::string longHelp;   // may be empty
};

// A group: holds subcommands; invoked alone it prints its help.
CLI::App* addGroup(CLI::App& parent, const CommandText& text);

// A leaf command and its options. The options object belongs to the command
// (it lives as long as the tree) and starts as `Options{}`: give defaults
// before adding the flags that show them.
template <class Options>
struct Leaf {
  CLI::App* cmd;
  Options& opts;
};

namespace detail {
CLI::App* addLeafHolding(CLI::App& parent, const CommandText& text, ArgRule rule,
                         std::vector<std::string>& args, std::shared_ptr<void> storage);
}  // namespace detail

// A leaf command. Positional arguments are collected into `opts.args` (a
// std::vector<std::string>) when Options has that member, and checked against
// `rule` before the action runs; a command whose Options has no `args` reads
// none. Once a leaf is chosen every further word that is not a flag is one of
// its arguments (even one naming another command), and after "--" every word is.
template <class Options>
Leaf<Options> addLeaf(CLI::App& parent, const CommandText& text, ArgRule rule) {
  struct Storage {
    Options opts;
    std::vector<std::string> unread;  // the arguments of a command that reads none
  };
  auto storage = std::make_shared<Storage>();
  std::vector<std::string>* args = &storage->unread;
  if constexpr (requires(Options& o) { o.args; }) args = &storage->opts.args;
  Options& opts = storage->opts;
  CLI::App* cmd = detail::addLeafHolding(parent, text, rule, *args, std::move(storage));
  return {cmd, opts};
}

// Runs `action` when the command is selected; its error ends the command.
void setAction(CLI::App* cmd, std::function<Status()> action);

// The error of an action that has already written its own short report on
// standard error: the command exits with status 1 and prints nothing more
// (no "Error:" line, no usage).
std::unexpected<Error> failReported();

// The usage line given to addGroup/addLeaf.
std::string usageLine(const CLI::App* cmd);

// The root command: usage "tolva", short help "NORV tolva monorepo toolkit".
std::unique_ptr<CLI::App> makeRootCommand();

// Parses and runs. Help requests print to `out` and give 0. Errors: "Error: "
// with the text and the selected command's help, then the bare error text as
// the last line of `err`; returns 1. "--name=" gives a value flag the empty
// value.
int executeRoot(CLI::App& root, std::vector<std::string> args, std::ostream& out,
                std::ostream& err);

}  // namespace tolva
