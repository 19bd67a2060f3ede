/*
 * Gets the log text of tasks by two routes and prints it. The caller may first build an ApiLogs
 * with apiLogsForRun; printTaskLogs then asks the API for each task and turns to fetchTaskLogs,
 * which runs kubectl and zstd, where the API gives nothing. A failure on the API route is silent,
 * since it only selects the other route, while a failure of the kubectl route is reported. ApiLogs
 * keeps a pointer to the CiRepo it was built from, which must outlive it.
 */
#include "ci/task_logs.h"

#include <fmt/format.h>

#include <ostream>

#include "support/json_reader.h"

namespace tolva::ci {

// Id 4660 is 0x1234, so its file is <prefix>/<repo>/34/4660.log.zst; id 5 goes to "05" and id -1
// to "ff".
std::string taskLogPath(const std::string& logPrefix, const std::string& repo, int64_t taskId) {
  // The directory is the id's low byte (two's complement for a negative id).
  unsigned bucket = static_cast<unsigned>(static_cast<uint64_t>(taskId) & 0xFF);
  return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, bucket, taskId);
}

std::vector<std::string> kubectlCatArgs(const LogSource& src, const std::string& path) {
  // "--" ends kubectl's own options; what follows is the command run in the container.
  return {"kubectl", "exec",        "-n", src.podNamespace, "deployment/" + src.deployment,
          "-c",      src.container, "--", "cat",          path};
}

namespace {

// An empty or unknown status counts as not running, so missingLogReason then names storage and
// retention as possible causes.
bool stillRunning(const std::string& status) {
  return status == "running" || status == "waiting" || status == "blocked";
}

// Why the kubectl path may find no file, for the error.
std::string missingLogReason(const std::string& plainPath, const std::string& taskStatus) {
  if (stillRunning(taskStatus)) {
    return "the task is " + taskStatus +
           ": the server keeps a running task's log in its database until the task ends";
  }
  return "no log file there nor at " + plainPath +
         " (uncompressed): the server may keep its logs in object storage rather than on the "
         "pod's disk, or the log has passed the server's log retention";
}

}  // namespace

Result<std::string> fetchTaskLogs(ProcessRunner& processes, const LogSource& src, int64_t taskId,
                                  const std::string& taskStatus) {
  const std::string path = taskLogPath(src.logPrefix, src.repo, taskId);

  ProcessSpec cat;
  cat.argv = kubectlCatArgs(src, path);
  cat.captureStderr = false;  // kubectl's own messages reach the user
  auto fetched = processes.run(cat);
  // An error from run() itself is returned at once; the uncompressed file is tried only after a
  // command that ran and failed.
  if (!fetched) return failWrap(fmt::format("kubectl exec cat {}", path), fetched.error());
  if (!succeeded(*fetched)) {
    // A server with log compression off writes the same path without ".zst".
    const std::string plainPath = path.substr(0, path.size() - 4);
    // The 4 bytes cut off above are ".zst", which taskLogPath puts at the end of each path. This
    // attempt does not turn captureStderr off, because its error text is searched below.
    ProcessSpec plain;
    plain.argv = kubectlCatArgs(src, plainPath);
    auto second = processes.run(plain);
    if (second && succeeded(*second)) return std::move(second->out);
    // The cause comes from the first attempt, as its path is the one the message names. The second
    // attempt adds only the explanation, and only when its error text says that the file is
    // absent; other failures stay unexplained.
    std::string cause = exitErrorText(*fetched);
    if (second && second->err.find("No such file") != std::string::npos) {
      cause += " (" + missingLogReason(plainPath, taskStatus) + ")";
    }
    return failWrap(fmt::format("kubectl exec cat {}", path), Error(cause));
  }

  ProcessSpec unzip;
  unzip.argv = {"zstd", "-d", "--stdout", "-"};
  // Moves the compressed bytes out, so `fetched` must not be read for its output after this.
  unzip.input = std::move(fetched->out);
  auto decompressed = processes.run(unzip);
  if (!decompressed) return failWrap("zstd decompress", decompressed.error());
  if (!succeeded(*decompressed)) {
    return failWrap("zstd decompress", Error(exitErrorText(*decompressed)));
  }
  return std::move(decompressed->out);
}

Result<std::optional<ApiLogs>> apiLogsForRun(const CiRepo& c, int64_t runId) {
  auto doc = c.forge.getUnlessMissing(fmt::format("repos/{}/actions/runs/{}/jobs", c.repo, runId));
  if (!doc) return fail(doc.error());
  // "No job listing" is a success holding nullopt, distinct from an ApiLogs with an empty map.
  if (!doc->has_value() || !(*doc)->is_array()) return std::optional<ApiLogs>();
  ApiLogs logs{&c, {}};
  for (const auto& job : **doc) {
    if (!job.is_object()) continue;
    auto id = getInt64(job, "id");
    auto task = getInt64(job, "task_id");
    // An entry with "id" 7 and "task_id" 31 is stored as jobOfTask[31] = 7. Entries lacking a
    // positive id on either side are skipped, and their tasks are read through kubectl.
    if (id && task && *id > 0 && *task > 0) logs.jobOfTask[*task] = *id;
  }
  return std::optional<ApiLogs>(std::move(logs));
}

std::optional<std::string> fetchLogViaApi(const ApiLogs& api, int64_t taskId) {
  auto job = api.jobOfTask.find(taskId);
  if (job == api.jobOfTask.end()) return std::nullopt;
  const CiRepo& c = *api.client;
  ForgejoCall call{"GET", fmt::format("repos/{}/actions/jobs/{}/logs", c.repo, job->second)};
  call.convention = ReplyConvention::kInspect;  // any status but 200 means "not served here"
  auto resp = c.forge.send(call);
  // A reply that was cut short is dropped too, so that part of a log is not shown as the whole.
  if (!resp || resp->status != 200 || resp->cutShort) return std::nullopt;
  return std::move(resp->body);
}

void printTaskLogs(World& world, const LogSource& src, const std::vector<CiTask>& tasks,
                   const ApiLogs* api) {
  std::ostream& out = *world.out;
  for (const auto& t : tasks) {
    out << fmt::format("=== Task {}: {} [{}] ===\n", t.id, t.name, t.status);
    // kubectl writes to the shared standard error: keep our lines before its.
    out.flush();
    if (api != nullptr) {
      if (std::optional<std::string> text = fetchLogViaApi(*api, t.id)) {
        out << *text << "\n";
        continue;
      }
    }
    auto text = fetchTaskLogs(*world.processes, src, t.id, t.status);
    if (!text) {
      *world.err << "  error fetching logs: " << text.error().message() << "\n";
      // Flushed like the heading above, so that this message comes before what the next task's
      // kubectl writes to standard error.
      world.err->flush();
      continue;
    }
    out << *text << "\n";
  }
}

}  // namespace tolva::ci
