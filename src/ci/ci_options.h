// Options of the CI commands and their run functions.
#pragma once

#include <cstdint>
#include <string>

#include "shell/world.h"
#include "support/error.h"

namespace tolva::ci {

struct LogsOptions {
  std::string host;
  std::string repo = "ravik/tolva";
  std::string namespace_ = "dev";
  std::string deployment = "forgejo";
  std::string container = "forgejo";
  std::string logPrefix = "/data/gitea/actions_log";
  int64_t pr = 0;
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool logs = false;
};

struct WorkflowOptions {
  std::string host;
  std::string repo = "ravik/tolva";
  std::string ref = "main";  // `run` only
};

Status runLogs(const LogsOptions& opts, World& world);
Status runWorkflowList(const WorkflowOptions& opts, World& world);
Status runWorkflowRun(const WorkflowOptions& opts, const std::string& workflowFile, World& world);

}  // namespace tolva::ci
