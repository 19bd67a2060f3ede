/*
 * Builds the `ci` part of the command tree. attachCiCommands creates the group, and two helpers
 * hang the leaves under it: `logs` directly, `list` and `run` one level down under `workflow`.
 * Each leaf is set up the same way: addLeaf yields the command and its options object, the flag
 * helpers bind flags to that object's fields, and setAction stores a lambda that hands the same
 * object to the run function. Nothing runs while the tree is being built.
 */
#include "ci/ci_commands.h"

#include "ci/ci_options.h"
#include "cli/command.h"
#include "cli/deployment_flags.h"
#include "cli/flags.h"
#include "clients/forge_address.h"

namespace tolva::ci {
namespace {

constexpr const char* kLogsLongHelp = R"(View CI run and task logs from Forgejo Actions.

Token is read from the tea config file or $FORGEJO_TOKEN.
kubectl context must have access to the Forgejo pod.

Examples:
  tolva ci logs --pr 42              # list runs for a PR
  tolva ci logs --branch feat/foo    # list push-event runs for a branch
  tolva ci logs --run 862            # list tasks for run 862
  tolva ci logs --run 862 --logs     # print logs for all tasks in run 862
  tolva ci logs --task 1326 --logs   # print logs for a specific task)";

constexpr const char* kWorkflowRunLongHelp = R"(Trigger a workflow_dispatch event for a workflow.

The workflow argument is the filename of the workflow (e.g. publish-homebrew-packages.yml).

Examples:
  tolva ci workflow run publish-homebrew-packages.yml
  tolva ci workflow run ci.yml --ref feat/my-branch)";

// The selectors may be combined freely here; logsWith settles which one wins. `--task` with
// `--logs` comes first, then `--run`, and only then the listing for `--pr` or `--branch`.
void attachLogsCommand(CLI::App& ci, World& world) {
  auto [logs, o] = addLeaf<LogsOptions>(
      ci, {"logs", "View Forgejo Actions run/task logs", kLogsLongHelp}, ArgRule::kAny);
  addHostFlag(logs, o.host);
  addRepoFlag(logs, o.repo);
  // The defaults of these four flags are the member initializers in LogsOptions, so a default is
  // changed there and not here.
  addStringFlag(logs, "namespace", o.podNamespace, "Kubernetes namespace of the Forgejo pod");
  addStringFlag(logs, "deployment", o.deployment, "Deployment name for kubectl exec");
  addStringFlag(logs, "container", o.container, "Container name inside the pod");
  addStringFlag(logs, "log-prefix", o.logPrefix, "path prefix in pod where action logs are stored");
  addIntFlag(logs, "pr", o.pr, "PR number");
  // Given together with `--pr`, this name is used as it is and the lookup of the pull request's
  // head branch is skipped.
  addStringFlag(logs, "branch", o.branch, "branch name (push-event runs only)");
  addIntFlag(logs, "run", o.run, "run index (user-visible number)");
  addIntFlag(logs, "task", o.task, "task (job) ID");
  addSwitch(logs, "logs", o.logs, "fetch and print logs for selected task(s)");
  addSwitch(logs, "json", o.json, "Print the runs or the tasks as one JSON document");
  // The lambda holds references to the options and to `world`, so both must outlive this function
  // and last until the action has run. The form `&o = o` is needed because a structured binding
  // cannot be captured by name before C++20.
  setAction(logs, [&world, &o = o] { return runLogs(o, world); });
}

void attachWorkflowCommands(CLI::App& ci, World& world) {
  CLI::App* workflow = addGroup(ci, {"workflow", "Manage Forgejo Actions workflows", ""});

  auto [list, listOpts] = addLeaf<WorkflowListOptions>(
      *workflow, {"list", "List all workflows in the repo", ""}, ArgRule::kAny);
  addHostFlag(list, listOpts.host);
  addRepoFlag(list, listOpts.repo);
  addSwitch(list, "json", listOpts.json, "Print one JSON document");
  setAction(list, [&world, &o = listOpts] { return runWorkflowList(o, world); });

  // kExactly1 sets the argument count that WorkflowRunOptions::args relies on as already checked.
  auto [run, runOpts] = addLeaf<WorkflowRunOptions>(
      *workflow, {"run <workflow-file>", "Dispatch a workflow_dispatch event", kWorkflowRunLongHelp},
      ArgRule::kExactly1);
  addHostFlag(run, runOpts.host);
  addRepoFlag(run, runOpts.repo);
  addStringFlag(run, "ref", runOpts.ref, "git ref (branch, tag, or SHA) to run the workflow on");
  // Each value is kept as one `key=value` text; nothing is split at this point.
  addStringListFlag(run, "input", runOpts.inputs,
                    "workflow input as key=value (repeatable); required inputs must be given");
  setAction(run, [&world, &o = runOpts] { return runWorkflowRun(o, world); });
}

}  // namespace

void attachCiCommands(CLI::App& root, World& world) {
  CLI::App* ci = addGroup(root, {"ci", "Interact with Forgejo Actions CI", ""});
  attachLogsCommand(*ci, world);
  attachWorkflowCommands(*ci, world);
}

}  // namespace tolva::ci
