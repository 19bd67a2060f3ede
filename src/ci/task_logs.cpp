#include "ci/task_logs.h"

#include <fmt/format.h>

#include <ostream>

namespace tolva::ci {

std::string taskLogPath(const std::string& logPrefix, const std::string& repo, int64_t taskID) {
  // The directory is the id's low byte (two's complement for a negative id).
  unsigned bucket = static_cast<unsigned>(static_cast<uint64_t>(taskID) & 0xFF);
  return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, bucket, taskID);
}

std::vector<std::string> kubectlCatArgs(const LogSource& src, const std::string& path) {
  return {"kubectl", "exec",        "-n", src.podNamespace, "deployment/" + src.deployment,
          "-c",      src.container, "--", "cat",          path};
}

Result<std::string> fetchTaskLogs(ProcessRunner& processes, const LogSource& src, int64_t taskID) {
  const std::string path = taskLogPath(src.logPrefix, src.repo, taskID);

  ProcessSpec cat;
  cat.argv = kubectlCatArgs(src, path);
  cat.captureStderr = false;  // kubectl's own messages reach the user
  auto fetched = processes.run(cat);
  if (!fetched) return failWrap(fmt::format("kubectl exec cat {}", path), fetched.error());
  if (!succeeded(*fetched)) {
    return failWrap(fmt::format("kubectl exec cat {}", path), Error(exitErrorText(*fetched)));
  }

  ProcessSpec unzip;
  unzip.argv = {"zstd", "-d", "--stdout", "-"};
  unzip.input = std::move(fetched->out);
  auto decompressed = processes.run(unzip);
  if (!decompressed) return failWrap("zstd decompress", decompressed.error());
  if (!succeeded(*decompressed)) {
    return failWrap("zstd decompress", Error(exitErrorText(*decompressed)));
  }
  return std::move(decompressed->out);
}

void printTaskLogs(World& world, const LogSource& src, const std::vector<CiTask>& tasks) {
  std::ostream& out = *world.out;
  for (const auto& t : tasks) {
    out << fmt::format("=== Task {}: {} [{}] ===\n", t.id, t.name, t.status);
    // kubectl writes to the shared standard error: keep our lines before its.
    out.flush();
    auto text = fetchTaskLogs(*world.processes, src, t.id);
    if (!text) {
      *world.err << "  error fetching logs: " << text.error().message() << "\n";
      world.err->flush();
      continue;
    }
    out << *text << "\n";
  }
}

}  // namespace tolva::ci
