// The same `ci logs` and `ci workflow` commands against every generation of the
// forge, over the same data: each shows the same runs, tasks and workflows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "ci/ci_options.h"
#include "fakes/forge_test_world.h"
#include "fakes/forge_generations.h"

namespace tolva::ci {
namespace {

using namespace tolva::testing;

// One server for the cases to run against. maxResponseItems caps the rows of one response,
// whatever limit the client asks for.
struct Server {
  ForgeGeneration generation;
  int maxResponseItems;
};

// The first entry is the yardstick: the run tables of the other servers are compared with its
// tables. The small page size makes the client ask several times for what one page of 50 would
// hold.
const Server kServers[] = {
    {ForgeGeneration::kNoRunListing, 50}, {ForgeGeneration::kRepoActionRun, 50}, {ForgeGeneration::kRefIgnored, 50},
    {ForgeGeneration::kRefHonoured, 50},  {ForgeGeneration::kJobLogs, 50},
    // A server whose [api] MAX_RESPONSE_ITEMS is below the page size asked for.
    {ForgeGeneration::kNoRunListing, 20}, {ForgeGeneration::kRepoActionRun, 20}, {ForgeGeneration::kRefIgnored, 20},
    {ForgeGeneration::kRefHonoured, 20},
};

// Refs repeat every six runs: main on the multiples of 3, feat/x on 1, 4, 7 and so on, then one
// pull request run and one dev run per six. Run 60 is thus on main (60 % 6 = 0) and run 130 on
// feat/x (130 % 6 = 4). The expected tables are worked out from this function too, so a change
// here moves both sides, but not the texts written out for run 60.
std::string refOf(int64_t i) {
  switch (i % 6) {
    case 0: case 3: return "refs/heads/main";
    case 1: case 4: return "refs/heads/feat/x";
    case 2: return "refs/pull/42/head";
    default: return "refs/heads/dev";
  }
}

// 130 runs (run number = id), one task each (task id 1000 + run), a second
// task for run 60; pull request 42 from feat/x; workflows in .gitea/workflows.
void fill(GenerationForge& f) {
  for (int64_t i = 1; i <= 130; ++i) {
    f.runs.push_back(FakeRun{i, i, refOf(i), "run " + std::to_string(i)});
    // The log text must equal what the zstd double in the test produces, so that the API and the
    // pod lead to the same output.
    f.tasks.push_back(FakeTask{1000 + i, i, "build", "success", "log of task " + std::to_string(1000 + i)});
  }
  // Id 2000 is above all the others, so this task stands before 1060 in the expected output for
  // run 60.
  f.tasks.push_back(FakeTask{2000, 60, "lint", "failure", "log of task 2000"});
  f.pullHeads[42] = "feat/x";
  // release.yml requires the input version: a dispatch without it is expected to come back as HTTP
  // 400.
  f.workflows = {{".gitea/workflows", "ci.yml", {}},
                 {".gitea/workflows", "release.yml", {"version"}}};
}

// "index ref title" of every row of the run table in `out`.
std::vector<std::string> shownRuns(const std::string& out) {
  // Rows are read from the rule of 100 dashes to the next empty line, which keeps the pull request
  // line above and the hint below out of the result. Text without the rule gives an empty list.
  std::vector<std::string> rows;
  std::istringstream in(out);
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line == std::string(100, '-')) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line.empty()) break;
    std::string index = line.substr(0, line.find(' '));
    // Columns start at fixed offsets: index 0, status 7, duration 20, ref 30, event 45, title 56.
    // This holds while the cells fit their columns; substr throws on a line that ends before the
    // offset.
    std::string ref = line.substr(30, 14);
    // For a blank ref find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // erased.
    ref.erase(ref.find_last_not_of(' ') + 1);
    rows.push_back(index + " " + ref + " " + line.substr(56));
  }
  return rows;
}

// Builds strings in the form shownRuns yields, such as "129 main run 129" for run 129.
std::vector<std::string> expectedRows(const std::vector<int64_t>& indices) {
  std::vector<std::string> rows;
  for (int64_t i : indices) {
    rows.push_back(std::to_string(i) + " " + GenerationForge::prettyRef(refOf(i)) + " run " +
                   std::to_string(i));
  }
  return rows;
}

// The newest `n` run numbers whose ref is `ref`, among runs 1..130.
std::vector<int64_t> newest(const std::string& ref, size_t n, int64_t from = 130) {
  // Counting down gives the newest first, the order of the table: for main and 20 the result is
  // 129, 126 and so on to 72. It is shorter than n when the runs give out.
  std::vector<int64_t> out;
  for (int64_t i = from; i >= 1 && out.size() < n; --i) {
    if (refOf(i) == ref) out.push_back(i);
  }
  return out;
}

// What one command left behind, for the checks to read. The test fills it by position, so the
// order of the fields matters.
struct Outcome {
  bool ok = false;
  std::string out, err, error;
  std::vector<std::string> bodies;
  size_t kubectlRuns = 0;
  std::vector<std::string> requests;  // "METHOD path?query" below the API
};

// Requests for jobs or their logs.
size_t jobRequests(const Outcome& o) {
  size_t n = 0;
  for (const auto& r : o.requests) n += r.find("/jobs") != std::string::npos;
  return n;
}

// check also gets the generation, because two things may differ between them: the status in the
// run line and the way logs are fetched.
struct Case {
  std::string name;
  std::function<Status(World&)> run;
  std::function<void(const Outcome&, ForgeGeneration)> check;
};

LogsOptions logs() {
  LogsOptions o;
  o.host = testing::kHost;
  o.repo = "ravik/tolva";
  return o;
}

// Each case runs once per server with a fresh forge and world, so the recorded requests belong to
// one command. check judges each result by itself; then the run tables of all servers are
// compared.
TEST(ForgeGenerations, SameCommandsShowTheSameRunsOnEveryGeneration) {
  const std::vector<Case> cases = {
      {"no flags: the 20 newest runs of main",
       [](World& w) { return runLogs(logs(), w); },
       [](const Outcome& o, ForgeGeneration) {
         EXPECT_EQ(shownRuns(o.out), expectedRows(newest("refs/heads/main", 20)));
       }},
      {"--branch feat/x",
       [](World& w) {
         LogsOptions o = logs();
         o.branch = "feat/x";
         return runLogs(o, w);
       },
       [](const Outcome& o, ForgeGeneration) {
         EXPECT_EQ(shownRuns(o.out), expectedRows(newest("refs/heads/feat/x", 20)));
       }},
      {"--pr 42: the branch's runs, then the pull request's among the 50 newest",
       [](World& w) {
         LogsOptions o = logs();
         o.pr = 42;
         return runLogs(o, w);
       },
       [](const Outcome& o, ForgeGeneration) {
         std::vector<int64_t> want = newest("refs/heads/feat/x", 20);
         // Runs 130 to 81 are the 50 newest. Of these, 128, 122 and so on to 86 belong to the pull
         // request. Run 80 does too, but it is the 51st and must not show.
         for (int64_t i = 130; i > 80; --i) {
           if (refOf(i) == "refs/pull/42/head") want.push_back(i);
         }
         EXPECT_EQ(o.out.substr(0, o.out.find('\n')), "PR #42 \u2192 branch: feat/x");
         EXPECT_EQ(shownRuns(o.out), expectedRows(want));
       }},
      {"--run 60: its two tasks, found past the first pages, and its line",
       [](World& w) {
         LogsOptions o = logs();
         // With the newest listed first, 71 tasks come before 1060, more than a page of 50 holds,
         // so one request is not enough.
         o.run = 60;
         return runLogs(o, w);
       },
       [](const Outcome& o, ForgeGeneration g) {
         // Tasks carry no run status: without a run listing it is left unset.
         const std::string status = g == ForgeGeneration::kNoRunListing ? "" : "success";
         // An empty status leaves two blanks after the colon.
         EXPECT_EQ(o.out, "Run 60: " + status + " [main] run 60\n\n"
                          "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n"
                          "2000     failure      lint\n"
                          "1060     success      build\n"
                          "\nUse --run 60 --logs to print all logs, or --task <TASK_ID> --logs "
                          "for one task.\n");
       }},
      {"--run 60 --logs: over the API where the server serves logs, else from the pod",
       [](World& w) {
         LogsOptions o = logs();
         o.run = 60;
         o.logs = true;
         return runLogs(o, w);
       },
       [](const Outcome& o, ForgeGeneration g) {
         // The zstd double ends its text without a newline, so on the pod route the line break
         // after each log comes from the command.
         EXPECT_EQ(o.out, "=== Task 2000: lint [failure] ===\nlog of task 2000\n"
                          "=== Task 1060: build [success] ===\nlog of task 1060\n");
         EXPECT_EQ(o.err, "");
         // The pod route needs one kubectl run per task; the API route needs none.
         EXPECT_EQ(o.kubectlRuns, g == ForgeGeneration::kJobLogs ? 0u : 2u);
         // A release without the job-log route is not asked for jobs or logs
         // (v15 lists a run's jobs, but serves no logs for them).
         EXPECT_EQ(jobRequests(o), g == ForgeGeneration::kJobLogs ? 3u : 0u);
         EXPECT_NE(std::find(o.requests.begin(), o.requests.end(), "GET version"), o.requests.end());
       }},
      {"workflow list: where the forge looks (.gitea/workflows)",
       [](World& w) {
         return runWorkflowList(WorkflowListOptions{testing::kHost, "ravik/tolva"}, w);
       },
       [](const Outcome& o, ForgeGeneration) {
         EXPECT_NE(o.out.find("ci.yml"), std::string::npos) << o.out;
         EXPECT_NE(o.out.find(".gitea/workflows/release.yml"), std::string::npos) << o.out;
       }},
      {"workflow run with --input sends inputs",
       [](World& w) {
         WorkflowRunOptions o{testing::kHost, "ravik/tolva", "main", {"version=1.2.0"}, {"release.yml"}};
         return runWorkflowRun(o, w);
       },
       [](const Outcome& o, ForgeGeneration) {
         EXPECT_EQ(o.out, "Dispatched release.yml on ref \"main\"\n");
         // The last body is the dispatch itself. It is compared as text, so the order of the keys
         // counts and the value must stay a string.
         EXPECT_EQ(o.bodies.back(), R"({"ref":"main","inputs":{"version":"1.2.0"}})");
       }},
      {"workflow run without a required input: the server's 400",
       [](World& w) {
         WorkflowRunOptions o{testing::kHost, "ravik/tolva", "main", {}, {"release.yml"}};
         return runWorkflowRun(o, w);
       },
       [](const Outcome& o, ForgeGeneration) {
         EXPECT_EQ(o.error, R"(dispatching workflow: HTTP 400: {"message":"input version is required"})");
         // With no input given, the inputs key is left out rather than sent empty.
         EXPECT_EQ(o.bodies.back(), R"({"ref":"main"})");
       }},
  };

  for (const Case& c : cases) {
    std::vector<std::string> shown;
    for (const Server& s : kServers) {
      SCOPED_TRACE(c.name + " on " + generationName(s.generation) + " with pages of " +
                   std::to_string(s.maxResponseItems));
      GenerationForge forge(s.generation, testing::kApi, "ravik/tolva");
      forge.maxResponseItems = s.maxResponseItems;
      fill(forge);
      testing::CiTestWorld w;
      // The forge takes the place of the world's own client. It is declared before w, so it
      // outlives the pointer to it.
      w.world.http = &forge;
      // The pod's files hold the same logs, compressed.
      w.processes.programs["kubectl"] = [](const ProcessSpec& p) {
        // A path ending in 2000.log.zst gives the id 2000 and the output zstd:2000, which the zstd
        // double below takes as its input.
        const std::string& path = p.argv.back();
        std::string id = path.substr(path.rfind('/') + 1);
        return testing::exited(0, "zstd:" + id.substr(0, id.find('.')));
      };
      w.processes.programs["zstd"] = [](const ProcessSpec& p) {
        // Dropping the five characters of the prefix leaves the id, and the text is then the one
        // fill() gave the forge.
        return testing::exited(0, "log of task " + p.input.substr(5));
      };
      Status st = c.run(w.world);
      size_t kubectlRuns = 0;
      // zstd runs are recorded in the same list, so kubectl is picked out by its program name.
      for (const auto& r : w.processes.runs) kubectlRuns += r.argv.front() == "kubectl";
      Outcome o{bool(st), w.out.str(), w.err.str(), st ? "" : st.error().message(), forge.bodies(),
                kubectlRuns, forge.requests()};
      c.check(o, s.generation);
      // Every listing asks for a page, so that its limit holds.
      for (const auto& r : forge.requests()) {
        if (r.find("/actions/runs?") != std::string::npos || r.find("/actions/tasks?") != std::string::npos) {
          EXPECT_NE(r.find("page="), std::string::npos) << r;
        }
      }
      shown.push_back(o.out + "|" + o.error);
    }
    // The run tables are the same on every server (the --run line's status is
    // checked above).
    for (const std::string& s : shown) {
      EXPECT_EQ(shownRuns(s), shownRuns(shown.front())) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolva::ci
