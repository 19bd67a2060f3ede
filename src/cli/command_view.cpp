/*
 * Copies a CLI11 command, and recursively everything below it, into plain CommandView values that
 * hold no pointers into the tree; positionals come from the usage text, flags and subcommands from
 * CLI11 itself.
 */
#include "cli/command_view.h"

#include "cli/command.h"

namespace tolva {

CommandView describeCommand(const CLI::App& cmd) {
  CommandView view;
  view.name = cmd.get_name();
  view.usage = usageLine(&cmd);
  view.shortHelp = cmd.get_description();
  // For "opened-pr <pr>" the space at index 9 makes "<pr>" the one positional; a usage without a
  // space skips the loop.
  for (size_t at = view.usage.find(' '); at != std::string::npos;) {
    size_t start = at + 1;
    at = view.usage.find(' ', start);
    std::string word = view.usage.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!word.empty()) view.positionals.push_back(word);
  }
  for (const CLI::Option* opt : cmd.get_options()) {
    if (opt->get_positional()) continue;
    bool takesValue = opt->get_items_expected_max() > 0;
    bool repeatable = takesValue && opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
    for (const std::string& name : opt->get_lnames()) {
      view.flags.push_back({"--" + name, opt->get_description(), takesValue, repeatable});
    }
    for (const std::string& name : opt->get_snames()) {
      view.flags.push_back({"-" + name, opt->get_description(), takesValue, repeatable});
    }
  }
  // The accept-all filter is needed: without one, CLI11 returns just the subcommands selected by a
  // parse.
  for (const CLI::App* sub : cmd.get_subcommands([](const CLI::App*) { return true; })) {
    view.subcommands.push_back(describeCommand(*sub));
  }
  return view;
}

}  // namespace tolva
