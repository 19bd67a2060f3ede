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

constexpr const char* kRepoHelp = "repo in owner/name form (default: inferred from git remote)";

struct CommentState {
  CommentOptions opts;
  std::vector<std::string> args;
};
struct IssueState {
  IssueViewOptions opts;
  std::vector<std::string> args;
};

}  // namespace

void attachCommentCommand(CLI::App& root, World& world) {
  auto sp = std::make_shared<CommentState>();
  CLI::App* cmd = addLeaf(
      root, {"comment [repo] <issue>", "Post a comment on a Forgejo issue or PR", kCommentLongHelp},
      ArgRule::Between1And2, sp->args);
  sp->opts.host = settings::kDefaultForgejoHost;
  addStringFlag(cmd, "host", sp->opts.host, "Forgejo hostname");
  addStringFlag(cmd, "repo", sp->opts.repo, kRepoHelp);
  addStringFlag(cmd, "body", sp->opts.body, "comment body text");
  addSwitch(cmd, "stdin", sp->opts.readStdin, "read comment body from stdin");
  setAction(cmd, [&world, sp] { return runComment(sp->opts, sp->args, world); });
}

void attachIssueCommands(CLI::App& root, World& world) {
  auto sp = std::make_shared<IssueState>();
  // The group is built first and attached to the root last.
  CLI::App* group = addGroup(root, {"issue", "Manage Forgejo issues", ""});
  CLI::App* view = addLeaf(
      *group, {"view [repo] <issue>", "View a Forgejo issue with its full body", kIssueViewLongHelp},
      ArgRule::Between1And2, sp->args);
  sp->opts.host = settings::kDefaultForgejoHost;
  addStringFlag(view, "host", sp->opts.host, "Forgejo hostname");
  addStringFlag(view, "repo", sp->opts.repo, kRepoHelp);
  addSwitch(view, "comments", sp->opts.comments, "also print comments");
  setAction(view, [&world, sp] { return runIssueView(sp->opts, sp->args, world); });
}

}  // namespace tolva::forge
