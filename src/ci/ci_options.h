// Options of the CI commands and their run functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/world.h"
#include "support/error.h"

namespace tolva::ci {

// Zero means "not given" for `pr`, `run` and `task`, and so does an empty `branch`. A negative
// `pr` also counts as not given, because logsWith tests it with `> 0`.
struct LogsOptions {
  std::string host;
  std::string repo;
  std::string podNamespace = "dev";
  std::string deployment = "forgejo";
  std::string container = "forgejo";
  std::string logPrefix = "/data/gitea/actions_log";
  int64_t pr = 0;
  // With no branch and no pull request, the run listing falls back to "main".
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool logs = false;
  bool json = false;
};

struct WorkflowListOptions {
  std::string host;
  std::string repo;
  bool json = false;
};

struct WorkflowRunOptions {
  std::string host;
  std::string repo;
  std::string ref = "main";
  std::vector<std::string> inputs;  // --input key=value, repeatable
  std::vector<std::string> args;  // <workflow-file>, already checked for count
};

// Checks host and repository name before resolving the token, so a bad flag fails first.
Status runLogs(const LogsOptions& opts, World& world);
Status runWorkflowList(const WorkflowListOptions& opts, World& world);
Status runWorkflowRun(const WorkflowRunOptions& opts, World& world);

}  // namespace tolva::ci
