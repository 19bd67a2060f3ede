// Task logs read straight from the Forgejo pod: `kubectl exec ... cat` of the
// zstd-compressed log file, then `zstd -d` on the workstation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ci/ci_repo.h"
#include "ci/tasks.h"
#include "cli/world.h"
#include "support/error.h"
#include "support/process.h"

namespace tolva::ci {

// Where the logs live: the pod (namespace, deployment, container) and the
// directory layout inside it.
struct LogSource {
  std::string podNamespace;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  std::string repo;  // owner/name, case kept
};

// <prefix>/<owner>/<name>/<id mod 256 as %02x>/<id>.log.zst
std::string taskLogPath(const std::string& logPrefix, const std::string& repo, int64_t taskId);

// The kubectl argument vector that prints the file at `path` from the pod.
std::vector<std::string> kubectlCatArgs(const LogSource& src, const std::string& path);

// The decompressed log of one task. kubectl's standard error goes straight to
// ours; zstd's is collected and dropped. When the file is not there, the same
// path without ".zst" is tried (a server with log compression off), quietly.
// Errors: "kubectl exec cat <path>: <cause>", the cause saying why no file was
// found when neither exists (a running task, whose log is still in the
// database, by `taskStatus` when known; object storage; retention); and
// "zstd decompress: <cause>".
Result<std::string> fetchTaskLogs(ProcessRunner& processes, const LogSource& src, int64_t taskId,
                                  const std::string& taskStatus = "");

// Logs that the server serves over its API (newer releases): each task's job,
// from the run's job listing, and GET .../actions/jobs/<job>/logs. The API
// also has the logs of running tasks, which the pod's files do not.
struct ApiLogs {
  const CiRepo* client = nullptr;
  std::map<int64_t, int64_t> jobOfTask;  // task id -> job id
};
// nullopt when the server has no job listing for runs (older releases).
// `runID` is the run's id (not its number).
Result<std::optional<ApiLogs>> apiLogsForRun(const CiRepo& c, int64_t runId);
// The task's log over the API, or nullopt when the server does not serve it.
std::optional<std::string> fetchLogViaApi(const ApiLogs& api, int64_t taskId);

// For each task: "=== Task %d: %s [%s] ===" on standard output, then the log
// and a line break, or "  error fetching logs: <error>" on standard error; a
// failed task does not stop the others. With `api`, a log the server serves
// is read from it; the others through kubectl.
void printTaskLogs(World& world, const LogSource& src, const std::vector<CiTask>& tasks,
                   const ApiLogs* api = nullptr);

}  // namespace tolva::ci
