/*
 * Declares the comment and issue commands: their help, their flags and the defaults behind them.
 * Each function creates the command together with its options object, binds the flags to that
 * object's fields, and sets an action that hands the object to the code doing the work. Nothing is
 * sent while attaching.
 */
#include "forge/forge_commands.h"

#include "build_settings.h"
#include "forge/forge_options.h"
#include "shell/command.h"

namespace tolva::forge {
namespace {

constexpr const char* kCommentLongHelp =
    "Post a comment on a Forgejo issue or PR.\n\nIf repo is omitted it is inferred from the current git remote.\nBody is provided via --body or --stdin (for multiline content).\n\nExamples:\n  tolva comment 123 --body \"short note\"\n  tolva comment ravik/tolva 123 --body \"short note\"\n  cat comment.md | tolva comment 123 --stdin\n  tolva comment 123 --stdin <<'EOF'\n  Multiline body here.\n  EOF";

constexpr const char* kIssueViewLongHelp =
    "Fetch and display a Forgejo issue including its body text.\n\nIf repo is omitted it is inferred from the current git remote.\n\nExamples:\n  tolva issue view 112\n  tolva issue view ravik/tolva 112\n  tolva issue view 112 --comments";

// Shared by both commands, whose --repo flags mean the same.
constexpr const char* kRepoHelp = "repo in owner/name form (default: inferred from git remote)";

}  // namespace

// One argument is the issue alone, as in "comment 123"; with two, the repo comes first, as in
// "comment ravik/tolva 123".
void attachCommentCommand(CLI::App& root, World& world) {
  auto [cmd, opts] = addLeaf<CommentOptions>(
      root, {"comment [repo] <issue>", "Post a comment on a Forgejo issue or PR", kCommentLongHelp},
      ArgRule::kBetween1And2);
  // Set while attaching, before any arguments are parsed, so a --host given by the user replaces
  // it.
  opts.host = settings::kDefaultForgejoHost;
  addStringFlag(cmd, "host", opts.host, "Forgejo hostname");
  addStringFlag(cmd, "repo", opts.repo, kRepoHelp);
  addStringFlag(cmd, "body", opts.body, "comment body text");
  addSwitch(cmd, "stdin", opts.readStdin, "read comment body from stdin");
  // Holds references to the options and world, which must outlive this function because the action
  // runs later.
  setAction(cmd, [&world, &opts = opts] { return runComment(opts, world); });
}

void attachIssueCommands(CLI::App& root, World& world) {
  // The group itself gets no action here; the work hangs on its view leaf.
  CLI::App* group = addGroup(root, {"issue", "Manage Forgejo issues", ""});
  auto [view, opts] = addLeaf<IssueViewOptions>(
      *group, {"view [repo] <issue>", "View a Forgejo issue with its full body", kIssueViewLongHelp},
      ArgRule::kBetween1And2);
  opts.host = settings::kDefaultForgejoHost;
  addStringFlag(view, "host", opts.host, "Forgejo hostname");
  addStringFlag(view, "repo", opts.repo, kRepoHelp);
  addSwitch(view, "comments", opts.comments, "also print comments");
  setAction(view, [&world, &opts = opts] { return runIssueView(opts, world); });
}

}  // namespace tolva::forge
