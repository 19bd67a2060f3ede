#include <gtest/gtest.h>

#include "ci/ci_options.h"
#include "fakes/forge_test_world.h"

namespace tolva::ci {
namespace {

using testing::exited;
using testing::kApi;
using TestWorld = testing::CiTestWorld;

const std::string kRunsMain =
    std::string(kApi) + "repos/ravik/tolva/actions/runs?ref=refs%2Fheads%2Fmain&limit=50&page=1";
const std::string kRunsFeatX =
    std::string(kApi) + "repos/ravik/tolva/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=50&page=1";
const std::string kRecentRuns = std::string(kApi) + "repos/ravik/tolva/actions/runs?limit=50&page=1";
const std::string kPull42 = std::string(kApi) + "repos/ravik/tolva/pulls/42";
const std::string kTasksPage1 =
    std::string(kApi) + "repos/ravik/tolva/actions/tasks?limit=50&page=1";
const std::string kRun862 =
    std::string(kApi) + "repos/ravik/tolva/actions/runs?run_number=862&limit=1&page=1";

const std::string kTableHeader = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                                 std::string(100, '-') + "\n";
const std::string kRunsHint =
    "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";

LogsOptions options() {
  LogsOptions o;
  o.host = testing::kHost;
  o.repo = "ravik/tolva";
  return o;
}

std::string oneRun(int64_t id, int64_t index, const std::string& ref, const std::string& title) {
  return "{\"workflow_runs\":[{\"id\":" + std::to_string(id) +
         ",\"index_in_repo\":" + std::to_string(index) + ",\"prettyref\":\"" + ref +
         "\",\"status\":\"success\",\"event\":\"push\",\"title\":\"" + title +
         "\",\"created\":\"2025-03-01T10:00:00Z\",\"updated\":\"2025-03-01T10:00:45Z\"}]}";
}

std::string runLine(int64_t index, const std::string& ref, const std::string& title) {
  std::string idx = std::to_string(index);
  std::string r = ref;
  return idx + std::string(7 - idx.size(), ' ') + "success      45s       " + r +
         std::string(15 - r.size(), ' ') + "push       " + title + "\n";
}

const std::string kTwoTasks =
    R"({"workflow_runs":[{"id":1327,"name":"test","run_number":862,"status":"failure"},)"
    R"({"id":1326,"name":"build","run_number":862,"status":"success"},)"
    R"({"id":1200,"name":"other","run_number":850,"status":"success"}]})";

TEST(LogsCommand, NoFlagsListsMain) {
  TestWorld w;
  w.http.reply(kRunsMain, 200, oneRun(1, 862, "main", "Fix the build"));
  ASSERT_TRUE(runLogs(options(), w.world));
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kRunsMain}));
  EXPECT_EQ(w.out.str(), kTableHeader + runLine(862, "main", "Fix the build") + kRunsHint);
  EXPECT_EQ(w.err.str(), "");
}

TEST(LogsCommand, TokenFailureComesFirst) {
  TestWorld w;
  w.env.clear();
  auto st = runLogs(options(), w.world);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(w.http.sent.empty());
}

TEST(LogsCommand, PullRequestRuns) {
  TestWorld w;
  w.http.reply(kPull42, 200, R"({"head":{"ref":"feat/x"}})");
  w.http.reply(kRunsFeatX, 200, oneRun(5, 9, "feat/x", "Branch run"));
  w.http.reply(
      kRecentRuns, 200,
      R"({"workflow_runs":[{"id":6,"index_in_repo":10,"prettyref":"#42","status":"success",)"
      R"("event":"push","title":"PR run","created":"2025-03-01T10:00:00Z",)"
      R"("updated":"2025-03-01T10:00:45Z"},{"id":5,"prettyref":"#42"}]})");
  auto o = options();
  o.pr = 42;
  ASSERT_TRUE(runLogs(o, w.world));
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kPull42, kRunsFeatX, kRecentRuns}));
  EXPECT_EQ(w.out.str(), "PR #42 \u2192 branch: feat/x\n\n" + kTableHeader +
                             runLine(9, "feat/x", "Branch run") + runLine(10, "#42", "PR run") +
                             kRunsHint);
}

TEST(LogsCommand, BranchFlagSkipsThePullRequestLookup) {
  TestWorld w;
  w.http.reply(kRunsFeatX, 200, "{}");
  w.http.reply(kRecentRuns, 200, "{}");
  auto o = options();
  o.pr = 42;
  o.branch = "feat/x";
  ASSERT_TRUE(runLogs(o, w.world));
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kRunsFeatX, kRecentRuns}));
  EXPECT_EQ(w.out.str(), "PR #42 \u2192 branch: feat/x\n\nno runs found\n");
}

TEST(LogsCommand, ListingFailures) {
  struct Case {
    const char* name;
    int64_t pr;
    std::string branch;
    std::string wantError;
    std::string wantOut;
  } cases[] = {
      {"branch runs fail", 0, "feat/x", "fetching runs: HTTP 500: boom\n", ""},
      {"pull request line stays", 42, "feat/x", "fetching runs: HTTP 500: boom\n",
       "PR #42 \u2192 branch: feat/x\n\n"},
      {"pull request lookup fails", 42, "", "fetching PR: HTTP 404: {\"message\":\"gone\"}", ""},
  };
  for (const auto& c : cases) {
    TestWorld w;
    w.http.reply(kRunsFeatX, 500, "boom\n");
    w.http.reply(kPull42, 404, R"({"message":"gone"})");
    auto o = options();
    o.pr = c.pr;
    o.branch = c.branch;
    auto st = runLogs(o, w.world);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.wantError) << c.name;
    EXPECT_EQ(w.out.str(), c.wantOut) << c.name;
  }
}

TEST(LogsCommand, NonPositivePullRequestAndTaskWithoutLogsListMain) {
  for (auto [pr, task] : {std::pair<int64_t, int64_t>{-3, 0}, {0, 1326}}) {
    TestWorld w;
    w.http.reply(kRunsMain, 200, R"({"workflow_runs":[]})");
    auto o = options();
    o.pr = pr;
    o.task = task;
    ASSERT_TRUE(runLogs(o, w.world));
    EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kRunsMain}));
    EXPECT_EQ(w.out.str(), "no runs found\n");
    EXPECT_TRUE(w.processes.runs.empty());
  }
}

TEST(LogsCommand, SingleTaskLogIgnoresEverythingElse) {
  TestWorld w;
  w.processes.programs["kubectl"] = [](const ProcessSpec&) { return exited(0, "compressed"); };
  w.processes.programs["zstd"] = [](const ProcessSpec&) {
    return exited(0, "last line, no newline");
  };
  auto o = options();
  o.task = 1326;
  o.logs = true;
  o.run = 7;
  o.pr = 42;
  o.branch = "feat/x";
  ASSERT_TRUE(runLogs(o, w.world));
  // Only the repository's lookup, for the case of its name (404 here: kept).
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{std::string(kApi) + "repos/ravik/tolva"}));
  EXPECT_EQ(w.out.str(), "last line, no newline");
  ASSERT_EQ(w.processes.runs.size(), 2u);
  EXPECT_EQ(w.processes.runs[0].argv.back(), "/data/gitea/actions_log/ravik/tolva/2e/1326.log.zst");
}

TEST(LogsCommand, SingleTaskLogFailureIsTheCommandsError) {
  TestWorld w;
  w.processes.programs["kubectl"] = [](const ProcessSpec&) { return exited(1); };
  auto o = options();
  o.task = 5;
  o.logs = true;
  o.repo = "Big/Repo";
  auto st = runLogs(o, w.world);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "kubectl exec cat /data/gitea/actions_log/Big/Repo/05/5.log.zst: exit status 1");
  EXPECT_EQ(w.out.str(), "");
}

TEST(LogsCommand, RunTaskList) {
  TestWorld w;
  w.http.reply(kTasksPage1, 200, kTwoTasks);
  w.http.reply(kRun862, 200, oneRun(1, 862, "#42", "Fix the build"));
  auto o = options();
  o.run = 862;
  ASSERT_TRUE(runLogs(o, w.world));
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kTasksPage1, kRun862}));
  EXPECT_EQ(w.out.str(),
            "Run 862: success [#42] Fix the build\n\n"
            "TASK_ID  STATUS       NAME\n" +
                std::string(60, '-') +
                "\n"
                "1327     failure      test\n"
                "1326     success      build\n"
                "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one "
                "task.\n");
}

TEST(LogsCommand, RunLineLeftOutWhenTheRunLookupFails) {
  for (auto [status, body] : {std::pair<int, std::string>{200, R"({"workflow_runs":[]})"},
                              {500, "boom"},
                              {200, "not json"}}) {
    TestWorld w;
    w.http.reply(kTasksPage1, 200, kTwoTasks);
    w.http.reply(kRun862, status, body);
    auto o = options();
    o.run = 862;
    ASSERT_TRUE(runLogs(o, w.world)) << body;
    EXPECT_TRUE(w.out.str().starts_with("TASK_ID  STATUS       NAME\n")) << w.out.str();
    EXPECT_EQ(w.err.str(), "");
  }
}

TEST(LogsCommand, RunWithoutTasks) {
  TestWorld w;
  w.http.reply(kTasksPage1, 200, kTwoTasks);
  auto o = options();
  o.run = 7;
  ASSERT_TRUE(runLogs(o, w.world));
  EXPECT_EQ(w.out.str(), "no tasks found for run 7\n");
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kTasksPage1}));
}

TEST(LogsCommand, RunTaskFailures) {
  TestWorld w;
  w.http.reply(kTasksPage1, 502, "bad gateway");
  auto o = options();
  o.run = 862;
  auto st = runLogs(o, w.world);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fetching tasks: HTTP 502: bad gateway");
}

TEST(LogsCommand, PullRequestIsFetchedBeforeTheRun) {
  {
    TestWorld w;
    w.http.reply(kPull42, 404, "no such pull");
    w.http.reply(kTasksPage1, 200, kTwoTasks);
    auto o = options();
    o.pr = 42;
    o.run = 862;
    auto st = runLogs(o, w.world);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "fetching PR: HTTP 404: no such pull");
    EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kPull42}));
  }
  {
    TestWorld w;
    w.http.reply(kPull42, 200, R"({"head":{"ref":"feat/x"}})");
    w.http.reply(kTasksPage1, 200, kTwoTasks);
    w.http.reply(kRun862, 200, R"({"workflow_runs":[]})");
    auto o = options();
    o.pr = 42;
    o.run = 862;
    ASSERT_TRUE(runLogs(o, w.world));
    EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kPull42, kTasksPage1, kRun862}));
    EXPECT_EQ(w.out.str().find("PR #42"), std::string::npos);
  }
}

TEST(LogsCommand, RunLogsSucceedEvenWhenEveryLogFails) {
  TestWorld w;
  w.http.reply(kTasksPage1, 200, kTwoTasks);
  auto o = options();
  o.run = 862;
  o.logs = true;  // no kubectl at all
  ASSERT_TRUE(runLogs(o, w.world));
  EXPECT_EQ(w.out.str(), "=== Task 1327: test [failure] ===\n=== Task 1326: build [success] ===\n");
  EXPECT_EQ(w.err.str(),
            "  error fetching logs: kubectl exec cat /data/gitea/actions_log/ravik/tolva/2f/"
            "1327.log.zst: exec: \"kubectl\": executable file not found in $PATH\n"
            "  error fetching logs: kubectl exec cat /data/gitea/actions_log/ravik/tolva/2e/"
            "1326.log.zst: exec: \"kubectl\": executable file not found in $PATH\n");
  // The run's lookup (404 here: no run listing, so no job logs over the API)
  // and the repository's, for the case of its name.
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kTasksPage1, kRun862,
                                                     std::string(kApi) + "repos/ravik/tolva"}));
}

}  // namespace
}  // namespace tolva::ci
