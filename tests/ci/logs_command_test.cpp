/*
 * Runs the logs command in process against canned HTTP replies and canned kubectl and zstd
 * programs, then checks its output, its error and the exact order of its requests. The constants
 * below hold the URLs, the fixed parts of the run table and a task reply that several tests share.
 * A test builds its own TestWorld, registers replies, takes the options from options(), adds flags
 * and calls runLogs. A URL without a reply answers 404, so the expected URL lists also show which
 * lookups may fail without harm. The JSON test at the end covers the same listings as documents.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

#include "ci/ci_options.h"
#include "fakes/forge_test_world.h"

namespace tolva::ci {
namespace {

using testing::exited;
using testing::api;
using testing::kApi;
using TestWorld = testing::CiTestWorld;

// Replies are found by exact URL, so the order of the parameters and the slashes encoded as %2F
// are part of what is tested.
const std::string kRunsMain =
    api("repos/ravik/tolva/actions/runs?ref=refs%2Fheads%2Fmain&limit=50&page=1");
const std::string kRunsFeatX =
    api("repos/ravik/tolva/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=50&page=1");
// No ref here: pull request runs carry a ref of their own, shown as #42, and a filter on the head
// branch would miss them.
const std::string kRecentRuns = api("repos/ravik/tolva/actions/runs?limit=50&page=1");
const std::string kPull42 = api("repos/ravik/tolva/pulls/42");
// The replies given for this page hold fewer than 50 tasks, which ends the paging: no test here
// expects a request for page 2.
const std::string kTasksPage1 =
    api("repos/ravik/tolva/actions/tasks?limit=50&page=1");
const std::string kRun862 =
    api("repos/ravik/tolva/actions/runs?run_number=862&limit=1&page=1");

// The rule is 100 dashes whatever the width of the rows. The columns take 7, 13, 10, 15 and 11
// characters, and the title has the rest.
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

// The two times lie 45 seconds apart, which the table shows as 45s and the JSON as
// duration_seconds 45. ref and title go in unescaped, so they must hold no quotes or backslashes.
std::string oneRun(int64_t id, int64_t index, const std::string& ref, const std::string& title) {
  return "{\"workflow_runs\":[{\"id\":" + std::to_string(id) +
         ",\"index_in_repo\":" + std::to_string(index) + ",\"prettyref\":\"" + ref +
         "\",\"status\":\"success\",\"event\":\"push\",\"title\":\"" + title +
         "\",\"created\":\"2025-03-01T10:00:00Z\",\"updated\":\"2025-03-01T10:00:45Z\"}]}";
}

// Pads by hand, without the code under test. It fits an index of up to 6 characters and a ref of
// up to 14: 862 gets 4 blanks, main gets 11. With a value longer than its column the unsigned
// subtraction wraps and std::string throws.
std::string runLine(int64_t index, const std::string& ref, const std::string& title) {
  std::string idx = std::to_string(index);
  std::string r = ref;
  return idx + std::string(7 - idx.size(), ' ') + "success      45s       " + r +
         std::string(15 - r.size(), ' ') + "push       " + title + "\n";
}

// The task of run 850 is there to be filtered out; the two of run 862 must keep the order given.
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

// Without a token the command must stop before it sends anything, so no reply is registered.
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
  // Run 5 is also in the branch's listing, so it must be dropped here: repeats are told by id, and
  // the entry seen first, with index 9 and ref feat/x, is the one printed. Run 6 is new and
  // follows it.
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

// A branch given by hand makes the lookup of the head branch needless. The pull request number
// still counts: its line is printed and the recent runs are searched.
TEST(LogsCommand, BranchFlagSkipsThePullRequestLookup) {
  TestWorld w;
  // A reply without the workflow_runs key counts as an empty listing, not as an error.
  w.http.reply(kRunsFeatX, 200, "{}");
  w.http.reply(kRecentRuns, 200, "{}");
  auto o = options();
  o.pr = 42;
  o.branch = "feat/x";
  ASSERT_TRUE(runLogs(o, w.world));
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kRunsFeatX, kRecentRuns}));
  EXPECT_EQ(w.out.str(), "PR #42 \u2192 branch: feat/x\n\nno runs found\n");
}

// The pull request line is printed once the branch is known and before the runs are fetched. It
// therefore stays in the output when the runs fail, but is absent when the pull request lookup
// itself fails.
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
    // Both replies are registered for each case; the flags decide which one is reached. The body
    // goes into the error as it came, with its trailing newline.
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

// A negative pull request number counts as none, and a task id without --logs has no effect, so
// both inputs fall back to the listing of main.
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

// --task with --logs wins over run, pull request and branch: none of their lookups may appear
// among the requests.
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
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{api("repos/ravik/tolva")}));
  // A single log is passed on as it is: no heading before it and no newline added after it.
  EXPECT_EQ(w.out.str(), "last line, no newline");
  ASSERT_EQ(w.processes.runs.size(), 2u);
  // kubectl runs first and zstd second. The directory before the file is the low byte of the task
  // id in two hex digits: 1326 = 5 * 256 + 46, and 46 is 2e.
  EXPECT_EQ(w.processes.runs[0].argv.back(), "/data/gitea/actions_log/ravik/tolva/2e/1326.log.zst");
}

// A task asked for by itself has nothing else to show, so its failure fails the command, unlike a
// failed log among those of a run. The small id also checks the leading zero of the directory: 5
// becomes 05. The repository lookup gets a 404, and the name keeps the case given in the options.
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

// Tasks are fetched before the run, and the run's line is still printed above them, so the output
// cannot be written as the replies arrive.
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

// The line about the run is an extra. An empty listing, an HTTP error and a body that is not JSON
// must all lead to the same result: the task table alone, success, and nothing on the error
// stream.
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

// With no matching task the command ends there with success; the second request, for the run
// itself, is not made.
TEST(LogsCommand, RunWithoutTasks) {
  TestWorld w;
  w.http.reply(kTasksPage1, 200, kTwoTasks);
  auto o = options();
  o.run = 7;
  ASSERT_TRUE(runLogs(o, w.world));
  EXPECT_EQ(w.out.str(), "no tasks found for run 7\n");
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kTasksPage1}));
}

// Unlike the run lookup, the task listing is needed, so its failure becomes the command's error.
TEST(LogsCommand, RunTaskFailures) {
  TestWorld w;
  w.http.reply(kTasksPage1, 502, "bad gateway");
  auto o = options();
  o.run = 862;
  auto st = runLogs(o, w.world);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fetching tasks: HTTP 502: bad gateway");
}

// With both flags the pull request is looked up first. If that fails, its error ends the command
// before the tasks are asked for. If it succeeds, the run's view is printed and nothing of the
// pull request shows.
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

// A failed log does not stop the ones after it and does not change the result. Headings go to the
// output and errors to the error stream, so each is checked on its own. The repository is looked
// up once for both tasks.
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
  // The server is asked its release (it has no job-log route), not for the run.
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{kTasksPage1, api("version"),
                                                     api("repos/ravik/tolva")}));
}

// --json: the same listings as one document each, the same requests.
TEST(LogsCommand, JsonListings) {
  const std::string prRun =
      R"({"workflow_runs":[{"id":6,"index_in_repo":10,"prettyref":"#42","status":"running",)"
      R"("event":"pull_request","title":"PR <run>","html_url":"https://forge.test/r/10",)"
      R"("created":"2025-03-01T10:00:00Z","updated":null}]})";
  // The run from oneRun as the document shows it, with index_in_repo as index, prettyref as ref
  // and the times under new names. The reply has no html_url, so it comes out as an empty string.
  const std::string run862 =
      R"({"id":1,"index":862,"status":"success","ref":"#42","event":"push",)"
      R"("title":"Fix the build","html_url":"","created_at":"2025-03-01T10:00:00Z",)"
      R"("updated_at":"2025-03-01T10:00:45Z","duration_seconds":45})";
  // One command line: flags sets the options, replies maps each URL to status and body, and urls
  // and out are what must follow. URLs are listed apart from the replies because a map does not
  // keep the order of requests.
  struct Case {
    std::string what;
    std::function<void(LogsOptions&)> flags;
    std::map<std::string, std::pair<int, std::string>> replies;
    std::vector<std::string> urls;
    std::string out;
  } cases[] = {
      {"no flags: main's runs",
       [](LogsOptions&) {},
       {{kRunsMain, {200, oneRun(1, 862, "main", "Fix the build")}}},
       {kRunsMain},
       R"({"pr":0,"branch":"main","runs":[{"id":1,"index":862,"status":"success","ref":"main","event":"push",)"
       R"("title":"Fix the build","html_url":"","created_at":"2025-03-01T10:00:00Z",)"
       R"("updated_at":"2025-03-01T10:00:45Z","duration_seconds":45}]})"
       "\n"},
      {"--pr 42: the head branch and the runs, no line before the document",
       [](LogsOptions& o) { o.pr = 42; },
       {{kPull42, {200, R"({"head":{"ref":"feat/x"}})"}}, {kRunsFeatX, {200, "{}"}}, {kRecentRuns, {200, prRun}}},
       {kPull42, kRunsFeatX, kRecentRuns},
       R"({"pr":42,"branch":"feat/x","runs":[{"id":6,"index":10,"status":"running","ref":"#42",)"
       R"("event":"pull_request","title":"PR \u003crun\u003e","html_url":"https://forge.test/r/10",)"
       R"("created_at":"2025-03-01T10:00:00Z","updated_at":"0001-01-01T00:00:00Z","duration_seconds":null}]})"
       "\n"},
      {"no runs",
       [](LogsOptions& o) { o.branch = "feat/x"; },
       {{kRunsFeatX, {200, "{}"}}},
       {kRunsFeatX},
       R"({"pr":0,"branch":"feat/x","runs":[]})"
       "\n"},
      {"--run: the run and its tasks",
       [](LogsOptions& o) { o.run = 862; },
       {{kTasksPage1, {200, kTwoTasks}}, {kRun862, {200, oneRun(1, 862, "#42", "Fix the build")}}},
       {kTasksPage1, kRun862},
       R"({"run":)" + run862 +
           R"(,"tasks":[{"id":1327,"name":"test","status":"failure","run_number":862},)"
           R"({"id":1326,"name":"build","status":"success","run_number":862}]})"
           "\n"},
      {"--run whose lookup fails: no run",
       [](LogsOptions& o) { o.run = 862; },
       {{kTasksPage1, {200, kTwoTasks}}, {kRun862, {500, "boom"}}},
       {kTasksPage1, kRun862},
       R"({"run":null,"tasks":[{"id":1327,"name":"test","status":"failure","run_number":862},)"
       R"({"id":1326,"name":"build","status":"success","run_number":862}]})"
       "\n"},
      {"--run without tasks",
       [](LogsOptions& o) { o.run = 7; },
       {{kTasksPage1, {200, kTwoTasks}}},
       {kTasksPage1},
       R"({"run":null,"tasks":[]})"
       "\n"},
  };
  for (const Case& c : cases) {
    TestWorld w;
    for (const auto& [url, r] : c.replies) w.http.reply(url, r.first, r.second);
    LogsOptions o = options();
    o.json = true;
    c.flags(o);
    auto st = runLogs(o, w.world);
    // The message after the assertion is evaluated on failure only, so st.error() is not called on
    // a successful status.
    ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    EXPECT_EQ(w.out.str(), c.out) << c.what;
    EXPECT_EQ(w.http.urls(), c.urls) << c.what;
    // This holds for the failed run lookup too: the null in the document is the one sign of it.
    EXPECT_EQ(w.err.str(), "") << c.what;
  }
  // Logs are text: --json does not go where --logs prints them, refused
  // before any request (--logs alone lists runs, and does so as JSON).
  for (auto [run, task] : {std::pair<int64_t, int64_t>{862, 0}, {0, 1326}, {862, 1326}}) {
    TestWorld w;
    LogsOptions o = options();
    o.json = true;
    o.logs = true;
    o.run = run;
    o.task = task;
    auto st = runLogs(o, w.world);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "--json prints the runs or the tasks; it does not go with --logs");
    EXPECT_TRUE(w.http.sent.empty());
  }
  TestWorld w;
  w.http.reply(kRunsMain, 200, "{}");
  LogsOptions o = options();
  o.json = true;
  o.logs = true;
  ASSERT_TRUE(runLogs(o, w.world));
  // An empty listing is an empty array rather than null, and pr is 0 when no pull request was
  // given.
  EXPECT_EQ(w.out.str(), "{\"pr\":0,\"branch\":\"main\",\"runs\":[]}\n");
}

}  // namespace
}  // namespace tolva::ci
