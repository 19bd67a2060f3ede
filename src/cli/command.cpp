#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

namespace tolva {
namespace {

std::map<const CLI::App*, std::string>& usageLines() {
  static std::map<const CLI::App*, std::string> lines;
  return lines;
}

// Long help texts, shown in place of the short help at the top of a command's help.
std::map<const CLI::App*, std::string>& longHelps() {
  static std::map<const CLI::App*, std::string> texts;
  return texts;
}

std::string firstWord(const std::string& usage) { return usage.substr(0, usage.find(' ')); }

// The full command path of `cmd`, root included, ending in its usage line.
std::string usagePath(const CLI::App* cmd) {
  std::string path = usageLine(cmd);
  for (const CLI::App* p = cmd->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// Help layout: the command's usage line in place of CLI11's generated one.
class TolvaFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string) const override {
    std::string line = "Usage:\n  " + usagePath(app);
    if (!app->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      line += " [command]";
    } else {
      line += " [flags]";
    }
    return line + "\n";
  }
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
    while (text.size() >= 2 && text.ends_with("\n\n")) text.pop_back();
    return text;
  }
  std::string make_description(const CLI::App* app) const override {
    auto it = longHelps().find(app);
    std::string desc = it != longHelps().end() ? it->second : app->get_description();
    return desc.empty() ? std::string() : desc + "\n\n";
  }
};

constexpr int kUnlimitedArgs = 1 << 20;

void configure(CLI::App* cmd) {
  cmd->formatter(std::make_shared<TolvaFormatter>());
  cmd->set_help_flag("-h,--help", "help for " + cmd->get_name());
  // One command per level: once a leaf is chosen, words that name other
  // commands are its positional arguments, not a second command.
  cmd->require_subcommand(0, 1);
}

// Long option names that take a value, and those that do not, over the whole tree.
void collectOptionNames(const CLI::App* app, std::set<std::string>& valued,
                        std::set<std::string>& switches) {
  for (const CLI::Option* opt : app->get_options()) {
    if (opt->get_positional()) continue;
    for (const std::string& name : opt->get_lnames()) {
      (opt->get_items_expected_max() > 0 ? valued : switches).insert("--" + name);
    }
  }
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    collectOptionNames(sub, valued, switches);
  }
}

// CLI11 reads "--name=" like a bare "--name" and takes the following word as
// the value; the command line means an empty value, so it is passed as
// "--name" "". Words after "--" are left alone.
std::vector<std::string> keepEmptyValues(const CLI::App& root, std::vector<std::string> args) {
  std::set<std::string> valued, switches;
  collectOptionNames(&root, valued, switches);
  std::vector<std::string> out;
  out.reserve(args.size());
  bool positionalOnly = false;
  for (std::string& a : args) {
    if (a == "--") positionalOnly = true;
    if (!positionalOnly && a.size() > 3 && a.back() == '=' && a.rfind("--", 0) == 0) {
      std::string name = a.substr(0, a.size() - 1);
      if (valued.count(name) > 0 && switches.count(name) == 0) {
        out.push_back(name);
        out.emplace_back();
        continue;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The command path by name: "tolva agent".
std::string commandPath(const CLI::App* cmd) {
  std::string path = cmd->get_name();
  for (const CLI::App* p = cmd->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// A clearer text for CLI11's "The following arguments were not expected".
std::string extrasMessage(const CLI::App* cmd, const CLI::ExtrasError& e) {
  for (const CLI::App* c = cmd; c != nullptr; c = c->get_parent()) {
    std::vector<std::string> extras = c->remaining(false);
    if (extras.empty()) continue;
    const std::string& word = extras.front();
    if (word.rfind("--", 0) == 0 && word.size() > 2) {
      return "unknown flag: " + word.substr(0, word.find('='));
    }
    if (word.size() > 1 && word[0] == '-') {
      return fmt::format("unknown shorthand flag: '{}' in {}", word[1], word);
    }
    return fmt::format("unknown command \"{}\" for \"{}\"", word, commandPath(c));
  }
  return e.what();
}

std::string argCountMessage(ArgRule rule, size_t received) {
  switch (rule) {
    case ArgRule::kExactly1:
      return fmt::format("accepts {} arg(s), received {}", 1, received);
    case ArgRule::kBetween1And2:
      return fmt::format("accepts between {} and {} arg(s), received {}", 1, 2, received);
    case ArgRule::kAny:
      break;
  }
  return {};
}

bool ruleHolds(ArgRule rule, size_t n) {
  switch (rule) {
    case ArgRule::kExactly1:
      return n == 1;
    case ArgRule::kBetween1And2:
      return n >= 1 && n <= 2;
    case ArgRule::kAny:
      return true;
  }
  return true;
}

// The deepest command selected on the command line.
const CLI::App* selectedCommand(const CLI::App& root) {
  const CLI::App* cur = &root;
  for (;;) {
    auto subs = cur->get_subcommands();
    if (subs.empty()) return cur;
    cur = subs.front();
  }
}

}  // namespace

std::string usageLine(const CLI::App* cmd) {
  auto it = usageLines().find(cmd);
  return it != usageLines().end() ? it->second : cmd->get_name();
}

std::unique_ptr<CLI::App> makeRootCommand() {
  auto root = std::make_unique<CLI::App>("NORV tolva monorepo toolkit", "tolva");
  configure(root.get());
  usageLines()[root.get()] = "tolva";
  // Invoked without a command: show the help.
  root->callback([r = root.get()] {
    if (r->get_subcommands().empty()) throw CLI::CallForHelp();
  });
  return root;
}

CLI::App* addGroup(CLI::App& parent, const CommandText& text) {
  CLI::App* cmd = parent.add_subcommand(firstWord(text.usage), text.shortHelp);
  configure(cmd);
  usageLines()[cmd] = text.usage;
  if (!text.longHelp.empty()) longHelps()[cmd] = text.longHelp;
  cmd->callback([cmd] {
    if (cmd->get_subcommands().empty()) throw CLI::CallForHelp();
  });
  return cmd;
}

namespace detail {

CLI::App* addLeafHolding(CLI::App& parent, const CommandText& text, ArgRule rule,
                         std::vector<std::string>& args, std::shared_ptr<void> storage) {
  CLI::App* cmd = parent.add_subcommand(firstWord(text.usage), text.shortHelp);
  configure(cmd);
  usageLines()[cmd] = text.usage;
  if (!text.longHelp.empty()) longHelps()[cmd] = text.longHelp;
  // Hidden; the huge minimum keeps CLI11 treating the command as still wanting
  // positionals, so a "--" on its command line stays with it (with a minimum of
  // 0 CLI11 hands "--" and everything after it to the parent). The count is
  // checked below, never by CLI11.
  cmd->add_option("args", args)
      ->expected(kUnlimitedArgs, CLI::detail::expected_max_vector_size)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group("");
  // The check holds the command's option storage, so that the command owns it.
  cmd->parse_complete_callback([&args, rule, storage = std::move(storage)] {
    if (!ruleHolds(rule, args.size())) {
      throw CommandError(Error(argCountMessage(rule, args.size())));
    }
  });
  return cmd;
}

}  // namespace detail

namespace {

// Thrown past the parser for failReported(); only executeRoot catches it.
struct ReportedFailure {};

}  // namespace

std::unexpected<Error> failReported() { return fail(Error("failure already reported", ErrorKind::kReported)); }

void setAction(CLI::App* cmd, std::function<Status()> action) {
  cmd->callback([action = std::move(action)] {
    Status st = action();
    if (!st && st.error().kind() == ErrorKind::kReported) throw ReportedFailure{};
    if (!st) throw CommandError(st.error());
  });
}

int executeRoot(CLI::App& root, std::vector<std::string> args, std::ostream& out,
                std::ostream& err) {
  args = keepEmptyValues(root, std::move(args));
  std::reverse(args.begin(), args.end());
  try {
    root.parse(args);
  } catch (const ReportedFailure&) {
    return 1;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      root.exit(e, out, err);  // help requests
      return 0;
    }
    // The parser's own report with the command's usage, then the bare text last.
    const CLI::App* cmd = selectedCommand(root);
    std::string message = e.what();
    if (const auto* extras = dynamic_cast<const CLI::ExtrasError*>(&e)) {
      message = extrasMessage(cmd, *extras);
    }
    err << "Error: " << message << "\n" << cmd->help() << std::flush;
    err << message << "\n" << std::flush;
    return 1;
  } catch (const std::exception& e) {
    // A fault in an action: still a failure of the command, not a crash.
    err << "Error: " << e.what() << "\n" << e.what() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace tolva
