#include "ci/ci_commands.h"

#include "build_settings.h"
#include "ci/ci_options.h"
#include "shell/command.h"

namespace tolva::ci {
namespace {

constexpr const char* kLogsLongHelp =
    "View CI run and task logs from Forgejo Actions.\n\nToken is read from the tea config file or $FORGEJO_TOKEN.\nkubectl context must have access to the Forgejo pod.\n\nExamples:\n  tolva ci logs --pr 42              # list runs for a PR\n  tolva ci logs --branch feat/foo    # list push-event runs for a branch\n  tolva ci logs --run 862            # list tasks for run 862\n  tolva ci logs --run 862 --logs     # print logs for all tasks in run 862\n  tolva ci logs --task 1326 --logs   # print logs for a specific task";

constexpr const char* kWorkflowRunLongHelp =
    "Trigger a workflow_dispatch event for a workflow.\n\nThe workflow argument is the filename of the workflow (e.g. publish-homebrew-packages.yml).\n\nExamples:\n  tolva ci workflow run publish-homebrew-packages.yml\n  tolva ci workflow run ci.yml --ref feat/my-branch";

struct LogsState {
  LogsOptions opts;
  std::vector<std::string> args;
};
struct WorkflowState {
  WorkflowOptions list, run;
  std::vector<std::string> listArgs, runArgs;
};

}  // namespace

void attachCiLogsCommands(CLI::App& root, World& world) {
  auto sp = std::make_shared<LogsState>();
  LogsOptions& o = sp->opts;
  CLI::App* ci = addGroup(root, {"ci", "Interact with Forgejo Actions CI", ""});
  CLI::App* logs =
      addLeaf(*ci, {"logs", "View Forgejo Actions run/task logs", kLogsLongHelp}, ArgRule::Any, sp->args);
  o.host = settings::kDefaultForgejoHost;
  addStringFlag(logs, "host", o.host, "Forgejo hostname");
  addStringFlag(logs, "repo", o.repo, "repo in owner/name form");
  addStringFlag(logs, "namespace", o.namespace_, "Kubernetes namespace of the Forgejo pod");
  addStringFlag(logs, "deployment", o.deployment, "Deployment name for kubectl exec");
  addStringFlag(logs, "container", o.container, "Container name inside the pod");
  addStringFlag(logs, "log-prefix", o.logPrefix, "path prefix in pod where action logs are stored");
  addIntFlag(logs, "pr", o.pr, "PR number");
  addStringFlag(logs, "branch", o.branch, "branch name (push-event runs only)");
  addIntFlag(logs, "run", o.run, "run index (user-visible number)");
  addIntFlag(logs, "task", o.task, "task (job) ID");
  addSwitch(logs, "logs", o.logs, "fetch and print logs for selected task(s)");
  setAction(logs, [&world, sp] { return runLogs(sp->opts, world); });
}

void attachWorkflowCommands(CLI::App& root, World& world) {
  auto sp = std::make_shared<WorkflowState>();
  CLI::App* parent = &root;
  for (CLI::App* child : root.get_subcommands([](const CLI::App*) { return true; })) {
    if (usageLine(child) == "ci") {
      parent = child;
      break;
    }
  }
  CLI::App* workflow = addGroup(*parent, {"workflow", "Manage Forgejo Actions workflows", ""});

  CLI::App* list =
      addLeaf(*workflow, {"list", "List all workflows in the repo", ""}, ArgRule::Any, sp->listArgs);
  sp->list.host = settings::kDefaultForgejoHost;
  addStringFlag(list, "host", sp->list.host, "Forgejo hostname");
  addStringFlag(list, "repo", sp->list.repo, "repo in owner/name form");
  setAction(list, [&world, sp] { return runWorkflowList(sp->list, world); });

  CLI::App* run = addLeaf(
      *workflow, {"run <workflow-file>", "Dispatch a workflow_dispatch event", kWorkflowRunLongHelp},
      ArgRule::Exactly1, sp->runArgs);
  sp->run.host = settings::kDefaultForgejoHost;
  addStringFlag(run, "host", sp->run.host, "Forgejo hostname");
  addStringFlag(run, "repo", sp->run.repo, "repo in owner/name form");
  addStringFlag(run, "ref", sp->run.ref, "git ref (branch, tag, or SHA) to run the workflow on");
  setAction(run, [&world, sp] { return runWorkflowRun(sp->run, sp->runArgs.at(0), world); });
}

}  // namespace tolva::ci
