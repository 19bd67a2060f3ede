// `ci logs`: runs of a branch or pull request, the tasks of one run, and the
// logs of one task or of every task of a run.
#include <fmt/format.h>

#include <cctype>
#include <ostream>

#include "ci/ci_options.h"
#include "ci/ci_repo.h"
#include "ci/run_listing.h"
#include "ci/runs.h"
#include "ci/task_logs.h"
#include "ci/tasks.h"
#include "clients/forge_address.h"
#include "clients/forgejo_token.h"
#include "support/json_reader.h"
#include "support/repo_name.h"

namespace tolva::ci {
namespace {

// The stored log path holds the repository's name with the case it was
// created with: take it from the server (GET /repos/{owner}/{repo}, whose
// lookup ignores case); a failed lookup, or an answer that is not the same
// name, leaves --repo as given.
std::string repoNameAsCreated(const CiRepo& client) {
  auto doc = client.forge.get(fmt::format("repos/{}", client.repo));
  if (!doc || !doc->is_object()) return client.repo;
  auto fullName = getString(*doc, "full_name");
  if (!fullName || fullName->size() != client.repo.size() || !checkRepoName(*fullName)) {
    return client.repo;
  }
  for (size_t i = 0; i < fullName->size(); ++i) {
    if (std::tolower(static_cast<unsigned char>((*fullName)[i])) !=
        std::tolower(static_cast<unsigned char>(client.repo[i]))) {
      return client.repo;
    }
  }
  return *fullName;
}

LogSource sourceOf(const CiRepo& client, const LogsOptions& o) {
  return LogSource{o.podNamespace, o.deployment, o.container, o.logPrefix,
                   repoNameAsCreated(client)};
}

// --run: the run's tasks, their logs with --logs, else the task table.
Status showRun(const CiRepo& client, const LogsOptions& o, World& world) {
  std::ostream& out = *world.out;
  auto tasks = tasksForRun(client, o.run);
  if (!tasks) return failWrap("fetching tasks", tasks.error());
  if (tasks->empty()) {
    out << fmt::format("no tasks found for run {}\n", o.run);
    return ok();
  }
  if (o.logs) {
    // Where the server serves logs over its API, read them there.
    std::optional<ApiLogs> api;
    if (auto run = runByIndex(client, o.run, *tasks); run && run->id != 0) {
      if (auto found = apiLogsForRun(client, run->id); found) api = std::move(*found);
    }
    printTaskLogs(world, sourceOf(client, o), *tasks, api ? &*api : nullptr);
    return ok();
  }
  // The run's line is a courtesy: a failed lookup just leaves it out.
  if (auto run = runByIndex(client, o.run, *tasks)) {
    out << fmt::format("Run {}: {} [{}] {}\n\n", run->indexInRepo, run->status, run->prettyRef,
                       run->title);
  }
  printTaskList(out, *tasks);
  out << fmt::format(
      "\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n", o.run);
  return ok();
}

Status logsWith(const CiRepo& client, const LogsOptions& o, World& world) {
  std::ostream& out = *world.out;

  if (o.task != 0 && o.logs) {
    auto text = fetchTaskLogs(*world.processes, sourceOf(client, o), o.task);
    if (!text) return fail(text.error());
    out << *text;
    return ok();
  }

  std::string branch = o.branch;
  if (o.pr > 0 && branch.empty()) {
    auto head = prBranch(client, o.pr);
    if (!head) return failWrap("fetching PR", head.error());
    branch = *head;
  }

  if (o.run != 0) return showRun(client, o, world);

  Result<std::vector<WorkflowRun>> runs;
  if (o.pr > 0) {
    out << fmt::format("PR #{} \u2192 branch: {}\n\n", o.pr, branch);
    runs = runsForPr(client, o.pr, branch);
  } else {
    runs = runsForBranch(client, branch.empty() ? std::string("main") : branch);
  }
  if (!runs) return failWrap("fetching runs", runs.error());

  if (runs->empty()) {
    out << "no runs found\n";
    return ok();
  }
  printRuns(out, *runs);
  out << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
  return ok();
}

}  // namespace

Status runLogs(const LogsOptions& o, World& world) {
  if (Status st = checkHostFlag(o.host); !st) return st;
  // The name goes into API paths and into the log path inside the pod.
  if (Status st = checkRepoName(o.repo); !st) return st;
  auto token = resolveTokenWithSource(world, o.host);
  if (!token) return fail(token.error());
  const CiRepo client = CiRepo::onHost(o.host, o.repo, token->token, world.http);
  Status st = logsWith(client, o, world);
  if (!st) return fail(withInsecureLoginHint(st.error(), *token, o.host));
  return ok();
}

}  // namespace tolva::ci
