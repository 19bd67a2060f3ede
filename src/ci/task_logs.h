// Task logs read straight from the Forgejo pod: `kubectl exec ... cat` of the
// zstd-compressed log file, then `zstd -d` on the workstation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ci/tasks.h"
#include "shell/world.h"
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
std::string taskLogPath(const std::string& logPrefix, const std::string& repo, int64_t taskID);

// The kubectl argument vector that prints the file at `path` from the pod.
std::vector<std::string> kubectlCatArgs(const LogSource& src, const std::string& path);

// The decompressed log of one task. kubectl's standard error goes straight to
// ours; zstd's is collected and dropped. Errors:
//   "kubectl exec cat <path>: <cause>"  and  "zstd decompress: <cause>".
Result<std::string> fetchTaskLogs(ProcessRunner& processes, const LogSource& src, int64_t taskID);

// For each task: "=== Task %d: %s [%s] ===" on standard output, then the log
// and a line break, or "  error fetching logs: <error>" on standard error; a
// failed task does not stop the others.
void printTaskLogs(World& world, const LogSource& src, const std::vector<CiTask>& tasks);

}  // namespace tolva::ci
