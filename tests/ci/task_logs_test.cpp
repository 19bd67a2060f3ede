/*
 * Checks how a task's log is read from the server's pod: the path is computed from the task id,
 * kubectl prints the file, and zstd decompresses the bytes. Both programs are replaced by
 * functions registered by name in the fake world, which records each start in `processes.runs`, so
 * the tests can check arguments, input and order. When the compressed file can't be read, a second
 * kubectl tries the uncompressed name, and its outcome decides between returning that text and
 * explaining the failure. The last test covers the printer, which writes logs to `out` and errors
 * to `err`.
 */
#include "ci/task_logs.h"

#include <gtest/gtest.h>

#include "fakes/forge_test_world.h"

namespace tolva::ci {
namespace {

using testing::exited;
using TestWorld = testing::CiTestWorld;

// The values are, in order, the namespace, the deployment, the container, the log directory and
// the repository, as the kubectl arguments checked further down show.
const LogSource kDefaults{"dev", "forgejo", "forgejo", "/data/gitea/actions_log", "ravik/tolva"};

// The directory before the file name is the id modulo 256 as two lowercase hex digits, while the
// file name keeps the whole id in decimal. For 1326, 1326 - 5 * 256 = 46, which is 2e; 256 wraps
// to 00, and 4106 gives 0a. The small ids check the zero padding.
TEST(TaskLogs, PodPath) {
  struct Case {
    int64_t id;
    std::string repo;
    std::string prefix;
    std::string want;
  } cases[] = {
      {1326, "ravik/tolva", "/data/gitea/actions_log",
       "/data/gitea/actions_log/ravik/tolva/2e/1326.log.zst"},
      {5, "ravik/tolva", "/data/gitea/actions_log",
       "/data/gitea/actions_log/ravik/tolva/05/5.log.zst"},
      {256, "ravik/tolva", "/data/gitea/actions_log",
       "/data/gitea/actions_log/ravik/tolva/00/256.log.zst"},
      {255, "ravik/tolva", "/data/gitea/actions_log",
       "/data/gitea/actions_log/ravik/tolva/ff/255.log.zst"},
      {4096 + 10, "RaviK/Tolva", "/logs", "/logs/RaviK/Tolva/0a/4106.log.zst"},  // case kept
  };
  for (const auto& c : cases) EXPECT_EQ(taskLogPath(c.prefix, c.repo, c.id), c.want) << c.id;
}

TEST(TaskLogs, RunsKubectlThenZstdWithTheFetchedBytes) {
  TestWorld w;
  const std::string compressed("\x28\xB5\x2F\xFD\x00binary\n", 12);
  w.processes.programs["kubectl"] = [&](const ProcessSpec&) { return exited(0, compressed); };
  w.processes.programs["zstd"] = [](const ProcessSpec&) { return exited(0, "line 1\nline 2"); };

  const LogSource src{"prod", "forge-web", "app", "/var/logs", "Org/Repo"};
  auto text = fetchTaskLogs(w.processes, src, 1326);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "line 1\nline 2");

  ASSERT_EQ(w.processes.runs.size(), 2u);
  const ProcessSpec& kubectl = w.processes.runs[0];
  // The "--" ends kubectl's own options, so `cat` and the path go to the container as its command.
  EXPECT_EQ(kubectl.argv,
            (std::vector<std::string>{"kubectl", "exec", "-n", "prod", "deployment/forge-web", "-c",
                                      "app", "--", "cat", "/var/logs/Org/Repo/2e/1326.log.zst"}));
  EXPECT_EQ(kubectl.input, "");
  EXPECT_TRUE(kubectl.captureStdout);
  EXPECT_FALSE(kubectl.captureStderr);  // kubectl's messages go straight to the user

  // With "-" zstd reads standard input, so the bytes kubectl printed are passed on directly,
  // without a temporary file.
  const ProcessSpec& zstd = w.processes.runs[1];
  EXPECT_EQ(zstd.argv, (std::vector<std::string>{"zstd", "-d", "--stdout", "-"}));
  EXPECT_EQ(zstd.input, compressed);
  EXPECT_TRUE(zstd.captureStdout);
  EXPECT_TRUE(zstd.captureStderr);  // collected, never shown
}

TEST(TaskLogs, Failures) {
  const std::string path = "/data/gitea/actions_log/ravik/tolva/2e/1326.log.zst";
  // A process ended by a signal is reported by the signal's name, "signal: killed", and not by the
  // -1 exit code.
  ProcessResult killed = exited(-1);
  killed.termSignal = 9;
  struct Case {
    const char* name;
    std::optional<ProcessResult> kubectl;  // nullopt: cannot be started
    std::optional<ProcessResult> zstd;
    std::string want;
    // A start that fails still counts as a run, so a missing zstd gives 2. A missing kubectl stops
    // at 1, since a second try could not start either. When kubectl starts but fails, the second
    // run is the try for the uncompressed file, and zstd isn't reached.
    size_t runs;
  } cases[] = {
      {"kubectl missing", std::nullopt, exited(0),
       "kubectl exec cat " + path + ": exec: \"kubectl\": executable file not found in $PATH", 1},
      {"cat fails in the pod", exited(1, "", ""), exited(0),
       "kubectl exec cat " + path + ": exit status 1", 2},
      {"kubectl killed", killed, exited(0), "kubectl exec cat " + path + ": signal: killed", 2},
      {"zstd missing", exited(0, "data"), std::nullopt,
       "zstd decompress: exec: \"zstd\": executable file not found in $PATH", 2},
      {"not zstd data: its stderr stays out of the message", exited(0, "plain text\n"),
       exited(1, "", "zstd: /*stdin*\\: unsupported format \n"), "zstd decompress: exit status 1",
       2},
  };
  for (const auto& c : cases) {
    TestWorld w;
    // Leaving a program unregistered is what makes its start fail. The same result answers both
    // kubectl calls, so the uncompressed try fails as well.
    if (c.kubectl) w.processes.programs["kubectl"] = [&](const ProcessSpec&) { return *c.kubectl; };
    if (c.zstd) w.processes.programs["zstd"] = [&](const ProcessSpec&) { return *c.zstd; };
    auto text = fetchTaskLogs(w.processes, kDefaults, 1326);
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error().message(), c.want) << c.name;
    EXPECT_EQ(w.processes.runs.size(), c.runs) << c.name;
  }
}

// The second kubectl's stderr tells a missing file from an unreachable pod. An explanation is
// added to the error just when it says "No such file or directory", and the task's status picks
// which one: the database for a running task, object storage or retention for a finished one. With
// "error: no pod" the plain exit status stands alone.
TEST(TaskLogs, WhenTheCompressedFileIsMissing) {
  const std::string zst = "/data/gitea/actions_log/ravik/tolva/2e/1326.log.zst";
  const std::string plain = "/data/gitea/actions_log/ravik/tolva/2e/1326.log";
  const std::string noFile = "cat: x: No such file or directory\n";
  struct Case {
    const char* name;
    ProcessResult plainCat;  // the second kubectl, for the path without ".zst"
    std::string status;
    std::string wantText;   // empty: a failure
    std::string wantError;
  } cases[] = {
      {"compression off: the plain file is the log, without zstd", exited(0, "plain log\n"),
       "success", "plain log\n", ""},
      {"neither file: retention or object storage", exited(1, "", noFile), "success", "",
       "kubectl exec cat " + zst + ": exit status 1 (no log file there nor at " + plain +
           " (uncompressed): the server may keep its logs in object storage rather than on the "
           "pod's disk, or the log has passed the server's log retention)"},
      {"neither file of a running task: its log is still in the database",
       exited(1, "", noFile), "running", "",
       "kubectl exec cat " + zst + ": exit status 1 (the task is running: the server keeps a "
                                   "running task's log in its database until the task ends)"},
      {"the pod is not reached: no guess", exited(1, "", "error: no pod\n"), "success", "",
       "kubectl exec cat " + zst + ": exit status 1"},
  };
  for (const auto& c : cases) {
    TestWorld w;
    w.processes.programs["kubectl"] = [&](const ProcessSpec& s) {
      // The path is the last argument, which tells the two attempts apart: the ".zst" one fails
      // and the other gets the case's result.
      return s.argv.back() == zst ? exited(1) : c.plainCat;
    };
    auto text = fetchTaskLogs(w.processes, kDefaults, 1326, c.status);
    if (c.wantText.empty()) {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(text.error().message(), c.wantError) << c.name;
    } else {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message();
      EXPECT_EQ(*text, c.wantText) << c.name;
    }
    // Both runs are kubectl, which shows that the uncompressed text is returned without passing
    // through zstd.
    ASSERT_EQ(w.processes.runs.size(), 2u) << c.name;
    EXPECT_FALSE(w.processes.runs[0].captureStderr);  // kubectl's own message reaches the user
    EXPECT_EQ(w.processes.runs[1].argv.back(), plain);
    EXPECT_TRUE(w.processes.runs[1].captureStderr);  // the second try is quiet
  }
}

TEST(TaskLogs, RunBlocksKeepGoingPastFailures) {
  TestWorld w;
  w.processes.programs["kubectl"] = [](const ProcessSpec& s) {
    const std::string& path = s.argv.back();
    // Both names have to fail, or the uncompressed try would succeed for task 5. The leading slash
    // keeps 255.log.zst from matching, since it also ends in "5.log.zst".
    if (path.ends_with("/5.log.zst") || path.ends_with("/5.log")) return exited(1);
    // The output carries the file name so that the zstd fake can tell the tasks apart:
    // 1326.log.zst is fetched as "z:1326.log.zst" and decompressed to "log of 1326.log.zst".
    return exited(0, "z:" + path.substr(path.rfind('/') + 1));
  };
  w.processes.programs["zstd"] = [](const ProcessSpec& s) {
    // Task 256 is fetched but can't be decompressed, so the loop meets a failure at either stage,
    // and task 255 after it must still be printed.
    if (s.input == "z:256.log.zst") return exited(1, "", "not zstd");
    return exited(0, "log of " + s.input.substr(2));
  };
  std::vector<CiTask> tasks(4);
  tasks[0] = {1326, "build", 862, "main", "success", ""};
  tasks[1] = {5, "lint", 862, "main", "failure", ""};
  tasks[2] = {256, "test", 862, "main", "running", ""};
  tasks[3] = {255, "deploy", 862, "main", "waiting", ""};

  printTaskLogs(w.world, kDefaults, tasks);
  // The fake logs don't end in a newline, so the printer has to add one before the next heading. A
  // failed task keeps its heading, with nothing under it in this stream.
  EXPECT_EQ(w.out.str(),
            "=== Task 1326: build [success] ===\nlog of 1326.log.zst\n"
            "=== Task 5: lint [failure] ===\n"
            "=== Task 256: test [running] ===\n"
            "=== Task 255: deploy [waiting] ===\nlog of 255.log.zst\n");
  EXPECT_EQ(w.err.str(),
            "  error fetching logs: kubectl exec cat "
            "/data/gitea/actions_log/ravik/tolva/05/5.log.zst: exit status 1\n"
            "  error fetching logs: zstd decompress: exit status 1\n");
}

}  // namespace
}  // namespace tolva::ci
