/*
 * Declares the comment and issue view commands: their help texts, flags and argument counts, and
 * the function that each runs. Attaching a command only registers it; the work starts when its
 * action is called with the options filled in by parsing. Both commands share the host and
 * repository flags, so they name an issue's place in the same way.
 */
#include "forge/forge_commands.h"

#include "cli/command.h"
#include "cli/flags.h"
#include "clients/forge_address.h"
#include "forge/forge_options.h"

namespace tolva::forge {
namespace {

// A raw string keeps the line breaks, quotes and backslashes as typed, so indentation added here
// would show in the help.
constexpr const char* kCommentLongHelp = R"(Post a comment on a Forgejo issue or PR.

If repo is omitted it is inferred from the current git remote.
Body is provided via --body or --stdin (for multiline content).

Examples:
  tolva comment 123 --body "short note"
  tolva comment ravik/tolva 123 --body "short note"
  cat comment.md | tolva comment 123 --stdin
  tolva comment 123 --stdin <<'EOF'
  Multiline body here.
  EOF)";

constexpr const char* kIssueViewLongHelp = R"(Fetch and display a Forgejo issue including its body text.

If repo is omitted it is inferred from the current git remote.

Examples:
  tolva issue view 112
  tolva issue view ravik/tolva 112
  tolva issue view 112 --comments)";

// Where the issue is: the forge's host and the repository, which the git
// remote names when --repo and the argument do not.
void addIssuePlaceFlags(CLI::App* cmd, std::string& host, std::string& repo) {
  addHostFlag(cmd, host);
  addStringFlag(cmd, "repo", repo, "repo in owner/name form (default: inferred from git remote)");
}

}  // namespace

void attachCommentCommand(CLI::App& root, World& world) {
  // With one argument it is the issue; with two, the first is the repository and wins over --repo:
  // "comment a/b 7 --repo c/d" posts to a/b.
  auto [cmd, opts] = addLeaf<CommentOptions>(
      root, {"comment [repo] <issue>", "Post a comment on a Forgejo issue or PR", kCommentLongHelp},
      ArgRule::kBetween1And2);
  addIssuePlaceFlags(cmd, opts.host, opts.repo);
  addStringFlag(cmd, "body", opts.body, "comment body text");
  addSwitch(cmd, "stdin", opts.readStdin, "read comment body from stdin");
  // Captures the options by reference: a copy made here would hold the values from before parsing.
  // Both the options and the world must therefore outlive the action.
  setAction(cmd, [&world, &opts = opts] { return runComment(opts, world); });
}

void attachIssueCommands(CLI::App& root, World& world) {
  // The group gets no action here; it is the parent under which view is reached as "issue view".
  CLI::App* group = addGroup(root, {"issue", "Manage Forgejo issues", ""});
  auto [view, opts] = addLeaf<IssueViewOptions>(
      *group, {"view [repo] <issue>", "View a Forgejo issue with its full body", kIssueViewLongHelp},
      ArgRule::kBetween1And2);
  addIssuePlaceFlags(view, opts.host, opts.repo);
  addSwitch(view, "comments", opts.comments, "also print comments");
  addSwitch(view, "json", opts.json, "Print one JSON document (with --comments, the comments too)");
  setAction(view, [&world, &opts = opts] { return runIssueView(opts, world); });
}

}  // namespace tolva::forge
