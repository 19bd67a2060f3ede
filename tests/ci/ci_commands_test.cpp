// The built binary against a fake Forgejo over HTTPS (trusted through a
// throwaway CA), with a fake kubectl first on PATH and the real zstd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "fakes/https_forgejo_fixture.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"

namespace tolva::ci {
namespace {

using namespace tolva::testing;

// Commands run without --repo are expected to ask about ravik/tolva, so the targets built on this
// prefix also check the default repository.
const std::string kApiPrefix = "/api/v1/repos/ravik/tolva/";
const std::string kRunsHint =
    "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
// The heading fixes the column widths that the expected rows below repeat by hand, so a change of
// width means editing each of those rows too.
const std::string kRunHeader = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                               std::string(100, '-') + "\n";

// A test registers canned replies and, where logs come from the pod, files under dir_/pod. It then
// runs the binary through tolva() and checks the exit code, both output streams and the requests
// that server_ recorded. Replies and files must be in place before the run, because the child
// works through its requests before tolva() returns.
class CiCommands : public HttpsForgejoFixture {
 protected:
  CiCommands() : HttpsForgejoFixture("tolva-ci") {}

  // Runs `tolva <args> --host <fake>` with the fake trusted and a token set.
  ChildResult tolva(std::vector<std::string> args) {
    // The host goes in after the test's own arguments, so each run also shows that flags are
    // accepted behind positional arguments.
    args.push_back("--host");
    args.push_back(host_);
    ChildOptions o = trustingChild(std::move(args));
    o.env["FORGEJO_TOKEN"] = "tok-int";
    // HOME is the fixture's directory, which keeps the settings of whoever runs the tests out of
    // the result.
    o.env["HOME"] = dir_;
    // The fake's directory comes first so that it hides an installed kubectl. The rest of PATH
    // stays, since zstd and the tools the script calls are still found there.
    if (fakeKubectl_) o.env["PATH"] = dir_ + "/bin:" + std::getenv("PATH");
    return tolva::testing::runChild(o);
  }

  // Answers `target` whatever the test expects of the method. The target includes the query
  // string, so a changed limit, page or encoding no longer meets its reply.
  void reply(const std::string& target, int status, std::string body) {
    server_->reply(target, CannedReply{status, std::move(body), {}, {}});
  }

  // Ties the reply to one method, which the dispatch tests use for their POST.
  void reply(const std::string& method, const std::string& target, int status, std::string body) {
    server_->reply(method, target, CannedReply{status, std::move(body), {}, {}});
  }

  // Gives "METHOD target" for each recorded request, in order. Tests compare the whole list, so an
  // extra, missing or reordered request fails them.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // A kubectl that accepts exactly the expected arguments and prints the file
  // under <dir>/pod that the pod path names.
  void installFakeKubectl(const std::string& expectedHead) {
    // The script logs its arguments, one per line and closed by "---", before it checks them, so a
    // refused call leaves a trace too. It reads its standard input to the end to count the bytes,
    // so the caller has to close that input. Exit code 99 marks wrong arguments, while a missing
    // file gives exit code 1 with the messages a failed cat in a pod would give.
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" >> '" +
        dir_ +
        "/kubectl-calls'\n"
        "echo --- >> '" +
        dir_ +
        "/kubectl-calls'\n"
        "wc -c | tr -d ' ' >> '" +
        dir_ +
        "/kubectl-stdin'\n"
        "if [ $# -ne 9 ] || [ \"$1|$2|$3|$4|$5|$6|$7|$8\" != '" +
        expectedHead +
        "' ]; then\n"
        "  echo \"fake kubectl: unexpected arguments: $*\" >&2; exit 99\n"
        "fi\n"
        "f='" +
        dir_ +
        "/pod'\"$9\"\n"
        "if [ -f \"$f\" ]; then cat \"$f\"; exit 0; fi\n"
        "echo \"cat: $9: No such file or directory\" >&2\n"
        "echo 'command terminated with exit code 1' >&2\n"
        "exit 1\n";
    tolva::testing::writeFile(dir_ + "/bin/kubectl", script);
    // ASSERT_EQ leaves only this helper, not the calling test. The flag is set after it, so
    // tolva() puts the fake on PATH only once the script can be executed.
    ASSERT_EQ(::chmod((dir_ + "/bin/kubectl").c_str(), 0755), 0);
    fakeKubectl_ = true;
  }

  // Stores `text` zstd-compressed (with the real zstd) at `podPath`.
  void putCompressedLog(const std::string& podPath, const std::string& text) {
    // Quiet, to standard output, reading from standard input: r.out then holds nothing but the
    // compressed bytes.
    ChildOptions z;
    z.program = "zstd";
    z.args = {"-q", "-c", "-"};
    z.stdinText = text;
    ChildResult r = tolva::testing::runChild(z);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Guards against storing the text unchanged, which would leave the decompression untested.
    ASSERT_NE(r.out, text);
    tolva::testing::writeFile(dir_ + "/pod" + podPath, r.out);
  }
  // Stores the text as it is. Under a name ending in .log.zst this makes a log that is found but
  // cannot be decompressed.
  void putPlainFile(const std::string& podPath, const std::string& text) {
    tolva::testing::writeFile(dir_ + "/pod" + podPath, text);
  }

  // Set by installFakeKubectl and read by tolva(). While it is false the child sees the PATH of
  // the test run unchanged.
  bool fakeKubectl_ = false;
};

// The first eight kubectl arguments joined with "|", in the form the fake script compares. The
// ninth, the path of the log, is left out because it differs by task.
const std::string kDefaultHead = "exec|-n|dev|deployment/forgejo|-c|forgejo|--|cat";
// Logs lie below this in a directory named by the last two hex digits of the task id. Task 1326 is
// 0x52e and goes to 2e/1326.log.zst, 256 is 0x100 and goes to 00, and 5 goes to 05.
const std::string kPodDir = "/data/gitea/actions_log/ravik/tolva/";

// A time stamp member's value; null when empty.
std::string stamp(const std::string& t) { return t.empty() ? "null" : "\"" + t + "\""; }

// Builds one entry of a runs listing. The strings go in unescaped, so a title with quotes must
// arrive already escaped for JSON. `id` is the server's own key, while `index` is the number users
// see and pass to --run; the tests keep the two different so that a mix-up shows.
std::string run(int64_t id, int64_t index, const std::string& ref, const std::string& title,
                const std::string& created, const std::string& updated) {
  return "{\"id\":" + std::to_string(id) + ",\"index_in_repo\":" + std::to_string(index) +
         ",\"prettyref\":\"" + ref + "\",\"title\":\"" + title +
         "\",\"status\":\"success\",\"event\":\"push\",\"html_url\":\"https://x\",\"created\":" +
         stamp(created) + ",\"updated\":" + stamp(updated) + "}";
}

// The listing asks for the full ref name, refs/heads/main, with its slashes encoded. Two entries
// are fewer than the limit of 50, and no second page is requested.
TEST_F(CiCommands, LogsListsRunsOfMainByDefault) {
  reply(kApiPrefix + "actions/runs?ref=refs%2Fheads%2Fmain&limit=50&page=1", 200,
        "{\"workflow_runs\":[" +
            run(3, 862, "main", "Fix the build", "2025-03-01T10:00:00Z", "2025-03-01T11:02:03Z") +
            "," + run(2, 861, "main", "", "2025-03-01T09:00:00Z", "2025-03-01T09:00:00Z") + "]}\n");
  ChildResult r = tolva({"ci", "logs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // From 10:00:00 to 11:02:03 is 1h02m03s. Equal time stamps show "-" instead of a zero duration,
  // and an empty title leaves the padding of the event column at the end of the line.
  EXPECT_EQ(r.out, kRunHeader +
                       "862    success      1h02m03s  main           push       Fix the build\n"
                       "861    success      -         main           push       \n" +
                       kRunsHint);
  EXPECT_EQ(r.err, "");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, kApiPrefix + "actions/runs?ref=refs%2Fheads%2Fmain&limit=50&page=1");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-int");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // A GET carries no body and so no content type; WorkflowRun checks the header on its POST.
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
}

// The runs of a pull request come from two listings: those of its head branch, then those in the
// unfiltered listing whose ref is "#42". The branch's runs are printed first.
TEST_F(CiCommands, LogsForPullRequest) {
  reply(kApiPrefix + "pulls/42", 200, R"({"number":42,"head":{"ref":"feat/x y","sha":"abc"}})");
  // In the query the slash of the branch name becomes %2F and its space becomes "+".
  reply(kApiPrefix + "actions/runs?ref=refs%2Fheads%2Ffeat%2Fx+y&limit=50&page=1", 200,
        "{\"workflow_runs\":[" +
            run(10, 9, "feat/x y", "Branch run", "2025-03-01T10:00:00Z", "2025-03-01T10:00:59.6Z") +
            "]}");
  // Of these three only run 10 is added. Run 9 is already known from the branch listing, whose
  // title is kept instead of "dup", and "#4" must not pass for "#42".
  reply(kApiPrefix + "actions/runs?limit=50&page=1", 200,
        "{\"workflow_runs\":[" +
            run(11, 10, "#42", "A title that is longer than forty bytes!!", "2025-03-01T10:00:00Z",
                "2025-03-01T10:02:03Z") +
            "," + run(10, 9, "#42", "dup", "", "") + "," + run(9, 8, "#4", "other", "", "") + "]}");
  ChildResult r = tolva({"ci", "logs", "--pr", "42"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                "GET " + kApiPrefix + "pulls/42",
                "GET " + kApiPrefix + "actions/runs?ref=refs%2Fheads%2Ffeat%2Fx+y&limit=50&page=1",
                "GET " + kApiPrefix + "actions/runs?limit=50&page=1"}));
  // 59.6 seconds are rounded to 1m00s. The 41-byte title is cut to its first 39 bytes plus an
  // ellipsis, while a title that fits is left alone.
  EXPECT_EQ(r.out, "PR #42 \u2192 branch: feat/x y\n\n" + kRunHeader +
                       "9      success      1m00s     feat/x y       push       Branch run\n"
                       "10     success      2m03s     #42            push       "
                       "A title that is longer than forty bytes\u2026\n" +
                       kRunsHint);
}

TEST_F(CiCommands, LogsRunTasksAndFailures) {
  // The request for tasks does not name the run; run_number in each entry is what links a task to
  // it.
  reply(kApiPrefix + "actions/tasks?limit=50&page=1", 200,
        R"({"workflow_runs":[{"id":1327,"name":"test","run_number":862,"status":"failure"},)"
        R"({"id":1326,"name":"build","run_number":862,"status":"success"}]})");
  reply(kApiPrefix + "actions/runs?run_number=862&limit=1&page=1", 200,
        "{\"workflow_runs\":[" +
            run(3, 862, "#42", "Fix the build", "2025-03-01T10:00:00Z", "2025-03-01T10:00:01Z") +
            "]}");
  ChildResult r = tolva({"ci", "logs", "--run", "862"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Run 862: success [#42] Fix the build\n\n"
            "TASK_ID  STATUS       NAME\n" +
                std::string(60, '-') +
                "\n1327     failure      test\n1326     success      build\n"
                "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for "
                "one task.\n");

  // The table heading must not appear when the fetch fails, so standard output stays empty and the
  // status and body of the reply go into the error line.
  reply(kApiPrefix + "actions/runs?ref=refs%2Fheads%2Fmain&limit=50&page=1", 500, "boom");
  r = tolva({"ci", "logs"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.lastErrLine(), "fetching runs: HTTP 500: boom");
}

// --json through the binary, each document read back by jq: the keys an
// agent relies on, with the values the tables show.
TEST_F(CiCommands, JsonOutputsReadByJq) {
  // jq is needed only by this test, so its absence skips the test instead of failing it.
  ChildOptions probe;
  probe.program = "jq";
  probe.args = {"--version"};
  if (tolva::testing::runChild(probe).exitCode != 0) GTEST_SKIP() << "jq is not installed (scripts/bootstrap installs it)";

  // Here the head's ref is the pull request's own ref, not a branch. The branch name has to come
  // from the label, as the next reply's target expects.
  reply(kApiPrefix + "pulls/42", 200, R"({"number":42,"head":{"label":"feat/x","ref":"refs/pull/42/head"}})");
  // The backslashes leave \" in the JSON, so the title reads Branch "run" once parsed and shows
  // that the output escapes it again.
  reply(kApiPrefix + "actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=50&page=1", 200,
        "{\"workflow_runs\":[" +
            run(10, 9, "feat/x", "Branch \\\"run\\\"", "2025-03-01T10:00:00Z", "2025-03-01T10:00:59.6Z") + "]}");
  // No update time is given, so the duration of this run must be null, not zero. The listing for
  // --run 10 below gives the same run an end, 123 seconds after its start.
  reply(kApiPrefix + "actions/runs?limit=50&page=1", 200,
        "{\"workflow_runs\":[" + run(11, 10, "#42", "PR run", "2025-03-01T10:00:00Z", "") + "]}");
  reply(kApiPrefix + "actions/tasks?limit=50&page=1", 200,
        R"({"workflow_runs":[{"id":1327,"name":"test","run_number":10,"status":"failure"}]})");
  reply(kApiPrefix + "actions/runs?run_number=10&limit=1&page=1", 200,
        "{\"workflow_runs\":[" + run(11, 10, "#42", "PR run", "2025-03-01T10:00:00Z", "2025-03-01T10:02:03Z") + "]}");
  reply(kApiPrefix + "contents/.forgejo/workflows", 200, R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml"}])");
  struct Case {
    std::vector<std::string> args;
    // The filter compares whole arrays for tasks and workflows, so an added or renamed key there
    // fails the case as well.
    std::string filter;  // must print true
  } cases[] = {
      {{"ci", "logs", "--pr", "42", "--json"},
       R"(.pr == 42 and .branch == "feat/x" and ([.runs[].index] == [9, 10]) and .runs[0].title == "Branch \"run\"")"
       R"( and .runs[0].duration_seconds == 60 and .runs[1].duration_seconds == null and .runs[1].ref == "#42")"
       R"( and (.runs[0].created_at | test("^2025-03-01T10:00:00Z$")))"},
      {{"ci", "logs", "--run", "10", "--json"},
       R"(.run.index == 10 and .run.status == "success" and .run.duration_seconds == 123)"
       R"( and .tasks == [{"id":1327,"name":"test","status":"failure","run_number":10}])"},
      {{"ci", "workflow", "list", "--json"}, R"(.workflows == [{"name":"ci.yml","path":".forgejo/workflows/ci.yml"}])"},
  };
  for (const Case& c : cases) {
    ChildResult r = tolva(c.args);
    ASSERT_EQ(r.exitCode, 0) << c.args[2] << ": " << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;  // one document, one line
    ChildOptions jq;
    jq.program = "jq";
    // With -e, jq's exit code also reports a last result of false or null, so both the code and
    // the printed "true" are checked.
    jq.args = {"-e", c.filter};
    jq.stdinText = r.out;
    ChildResult checked = tolva::testing::runChild(jq);
    EXPECT_EQ(checked.exitCode, 0) << c.filter << "\n" << r.out << checked.err;
    EXPECT_EQ(checked.out, "true\n") << r.out;
  }
}

// Runs the child without the tolva() helper, because that would make it trust the fake's
// certificate.
TEST_F(CiCommands, UntrustedServerFails) {
  ChildOptions o;
  o.args = {"ci", "logs", "--host", host_};
  o.env = {{"FORGEJO_TOKEN", "tok-int"}};
  o.unsetEnv = {"SSL_CERT_FILE", "SSL_CERT_DIR"};  // the system store does not know our CA
  ChildResult r = tolva::testing::runChild(o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.lastErrLine().starts_with("fetching runs: Get \"https://" + host_ + "/api/v1/"))
      << r.err;
  // The connection fails during the TLS handshake, before any HTTP request, so the token is never
  // sent.
  EXPECT_TRUE(server_->requests().empty());
}

// The repository goes into API paths and into the log path inside the pod:
// a name that is not owner/name is refused before anything is asked.
TEST_F(CiCommands, RepositoryThatIsNotOwnerAndNameAsksNothing) {
  // One command for each way the name is used: the runs listing, the log path in the pod, the
  // workflow directory and the dispatch.
  const std::vector<std::vector<std::string>> commands = {
      {"ci", "logs"},
      {"ci", "logs", "--task", "3", "--logs"},
      {"ci", "workflow", "list"},
      {"ci", "workflow", "run", "ci.yml"},
  };
  for (const auto& command : commands) {
    // Two names have too many parts, one of them climbing with "..", and the last has no owner.
    // With four commands that makes twelve runs, and the check after the loops covers them all.
    for (const std::string repo : {"a/b/../../admin", "o/n/actions", "tolva"}) {
      std::vector<std::string> args = command;
      args.insert(args.end(), {"--repo", repo});
      ChildResult r = tolva(args);
      EXPECT_EQ(r.exitCode, 1) << command.back();
      EXPECT_EQ(r.lastErrLine(), "invalid repository \"" + repo + "\": expected owner/name")
          << command.back() << ": " << r.err;
    }
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CiCommands, WorkflowList) {
  reply("/api/v1/repos/o/r/contents/.forgejo/workflows", 200,
        R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},)"
        R"({"name":"a-workflow-file-name-longer-than-forty.yml","path":"p","type":"file"}])");
  ChildResult r = tolva({"ci", "workflow", "list", "--repo", "o/r"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The file column is 40 wide. The second name has 42 characters and is printed whole, pushing
  // its path to the right instead of being cut.
  EXPECT_EQ(r.out, "FILE                                     PATH\n" + std::string(80, '-') +
                       "\nci.yml                                   .forgejo/workflows/ci.yml\n"
                       "a-workflow-file-name-longer-than-forty.yml p\n");
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"GET /api/v1/repos/o/r/contents/.forgejo/workflows"}));

  // Forgets the requests recorded so far, so that targets() lists only those of the next command.
  server_->clear();
  // The three directories are tried in this order, each after a 404 from the one before. The
  // different messages show that the error reported is the first one, not the last.
  reply(kApiPrefix + "contents/.forgejo/workflows", 404, R"({"message":"GetContentsOrList"})");
  reply(kApiPrefix + "contents/.gitea/workflows", 404, R"({"message":"gitea"})");
  reply(kApiPrefix + "contents/.github/workflows", 404, R"({"message":"github"})");
  ChildResult missing = tolva({"ci", "workflow", "list"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.lastErrLine(),
            R"(listing workflows: HTTP 404: {"message":"GetContentsOrList"})");
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET " + kApiPrefix + "contents/.forgejo/workflows",
                                                 "GET " + kApiPrefix + "contents/.gitea/workflows",
                                                 "GET " + kApiPrefix + "contents/.github/workflows"}));

  server_->clear();
  // A directory that exists but holds nothing counts as success with a message, unlike one that is
  // missing.
  reply(kApiPrefix + "contents/.forgejo/workflows", 200, "[]");
  ChildResult empty = tolva({"ci", "workflow", "list"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "no workflows found\n");
}

TEST_F(CiCommands, WorkflowRun) {
  // A dispatch is answered with 204 and no body, which the command must take as success.
  reply("POST", kApiPrefix + "actions/workflows/ci.yml/dispatches", 204, "");
  // The quotes in the ref have to be escaped twice: in the JSON body that is sent and in the
  // quoted ref of the printed message.
  ChildResult r = tolva({"ci", "workflow", "run", "ci.yml", "--ref", "feat/\"q\""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"feat/\\\"q\\\"\"\n");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kApiPrefix + "actions/workflows/ci.yml/dispatches");
  EXPECT_EQ(reqs[0].body, R"({"ref":"feat/\"q\""})");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok-int");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");

  server_->clear();
  // This run gives no --ref, so its body, checked below, shows that the default is main.
  reply("POST", kApiPrefix + "actions/workflows/nope.yml/dispatches", 404, "no such workflow");
  r = tolva({"ci", "workflow", "run", "nope.yml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.lastErrLine(), "dispatching workflow: HTTP 404: no such workflow");
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].body, R"({"ref":"main"})");
}

TEST_F(CiCommands, WorkflowRunArgumentCount) {
  // The first pair names its type and so fixes the element type of the list; the second can then
  // be written with braces alone. The --host that tolva() appends is a flag and does not count as
  // an argument.
  for (auto [args, want] :
       {std::pair<std::vector<std::string>, std::string>{{"ci", "workflow", "run"},
                                                         "accepts 1 arg(s), received 0"},
        {{"ci", "workflow", "run", "a.yml", "b.yml"}, "accepts 1 arg(s), received 2"}}) {
    ChildResult r = tolva(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.lastErrLine(), want);
  }
  EXPECT_TRUE(server_->requests().empty());
}

// The end of the error for task 5, whose path has the directory 05. It names the uncompressed file
// as well, although kubectl's own message is shown only for the .zst path.
const std::string kNoFileReason5 =
    " (no log file there nor at /data/gitea/actions_log/ravik/tolva/05/5.log (uncompressed): the "
    "server may keep its logs in object storage rather than on the pod's disk, or the log has "
    "passed the server's log retention)";

TEST_F(CiCommands, SingleTaskLogThroughKubectlAndZstd) {
  installFakeKubectl(kDefaultHead);
  // A multi-byte character and a missing final newline show that a single log is printed byte for
  // byte, with nothing added.
  const std::string log = "step 1\n\xE2\x9C\x93 done\nno newline at the end";
  putCompressedLog(kPodDir + "2e/1326.log.zst", log);
  // --task decides here: --run 7 causes no request for runs or tasks.
  ChildResult r = tolva({"ci", "logs", "--task", "1326", "--logs", "--run", "7"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, log);
  EXPECT_EQ(r.err, "");
  // Only the repository's lookup, for the case of its name.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/v1/repos/ravik/tolva"}));
  // One block closed by "---" means kubectl was called exactly once, with the path as a separate
  // last argument.
  EXPECT_EQ(tolva::testing::readFile(dir_ + "/kubectl-calls"),
            "exec\n-n\ndev\ndeployment/forgejo\n-c\nforgejo\n--\ncat\n" + kPodDir +
                "2e/1326.log.zst\n---\n");
  // The command must give kubectl an empty standard input.
  EXPECT_EQ(tolva::testing::readFile(dir_ + "/kubectl-stdin"), "0\n");
}

TEST_F(CiCommands, SingleTaskLogWithCustomPodSettings) {
  // Each of the pod settings passed below differs from kDefaultHead, so an ignored flag makes the
  // fake exit with 99.
  installFakeKubectl("exec|-n|prod|deployment/forge-web|-c|app|--|cat");
  // Task 255 is 0xff, hence the directory ff. The file lies under Big/Repo while the command is
  // given big/repo.
  putCompressedLog("/srv/logs/Big/Repo/ff/255.log.zst", "hello\n");
  // The log path holds the name as the repository was created: the server's.
  reply("/api/v1/repos/big/repo", 200, R"({"full_name":"Big/Repo"})");
  ChildResult r =
      tolva({"ci", "logs", "--task", "255", "--logs", "--namespace", "prod", "--deployment",
             "forge-web", "--container", "app", "--log-prefix", "/srv/logs", "--repo", "big/repo"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "hello\n");
}

TEST_F(CiCommands, SingleTaskLogFailures) {
  installFakeKubectl(kDefaultHead);
  // Task 256 wraps to directory 00. The file is found, so the failure comes from zstd and not from
  // kubectl.
  putPlainFile(kPodDir + "00/256.log.zst", "this is not zstd\n");

  ChildResult plain = tolva({"ci", "logs", "--task", "256", "--logs"});
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_EQ(plain.out, "");
  // The error gives the exit status only, and none of the undecodable bytes may reach standard
  // output.
  EXPECT_EQ(plain.lastErrLine(), "zstd decompress: exit status 1");
  EXPECT_EQ(plain.err.find("zstd:"), std::string::npos) << "zstd's own message is not shown";

  ChildResult missing = tolva({"ci", "logs", "--task", "5", "--logs"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
  // kubectl's message reaches standard error before the command's error.
  EXPECT_TRUE(missing.err.starts_with("cat: " + kPodDir +
                                      "05/5.log.zst: No such file or directory\n"
                                      "command terminated with exit code 1\n"))
      << missing.err;
  EXPECT_EQ(missing.lastErrLine(), "kubectl exec cat " + kPodDir + "05/5.log.zst: exit status 1" +
                                       kNoFileReason5);
}

// One unreadable log must not stop the others: the run goes on through all four tasks and still
// exits with 0.
TEST_F(CiCommands, RunLogsPrintEveryTaskAndSucceed) {
  installFakeKubectl(kDefaultHead);
  // Tasks 1326 and 255 can be read, 256 is not zstd data and 5 has no file at all, so both kinds
  // of failure fall between two good logs.
  putCompressedLog(kPodDir + "2e/1326.log.zst", "build log\n");
  putPlainFile(kPodDir + "00/256.log.zst", "plain\n");
  putCompressedLog(kPodDir + "ff/255.log.zst", "deploy log");
  reply(kApiPrefix + "actions/tasks?limit=50&page=1", 200,
        R"({"workflow_runs":[{"id":1326,"name":"build","run_number":862,"status":"success"},)"
        R"({"id":5,"name":"lint","run_number":862,"status":"failure"},)"
        R"({"id":256,"name":"test","run_number":862,"status":"running"},)"
        R"({"id":255,"name":"deploy","run_number":862,"status":"waiting"}]})");
  ChildResult r = tolva({"ci", "logs", "--run", "862", "--logs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // One newline is added after each printed log. "build log\n" is therefore followed by an empty
  // line, "deploy log" just ends its line, and a failed task shows its heading alone.
  EXPECT_EQ(r.out,
            "=== Task 1326: build [success] ===\nbuild log\n\n"
            "=== Task 5: lint [failure] ===\n"
            "=== Task 256: test [running] ===\n"
            "=== Task 255: deploy [waiting] ===\ndeploy log\n");
  EXPECT_EQ(r.err, "cat: " + kPodDir +
                       "05/5.log.zst: No such file or directory\n"
                       "command terminated with exit code 1\n"
                       "  error fetching logs: kubectl exec cat " +
                       kPodDir +
                       "05/5.log.zst: exit status 1" + kNoFileReason5 + "\n"
                       "  error fetching logs: zstd decompress: exit status 1\n");
  // No version reply is registered here, and the logs then come from the pod. The repository is
  // looked up once for all four tasks, not once for each.
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"GET " + kApiPrefix + "actions/tasks?limit=50&page=1", "GET /api/v1/version",
                                      "GET /api/v1/repos/ravik/tolva"}));
}

// Job logs over the API where the release serves them (v16: the run's job
// listing, then each job's log), straight from the pod before that, with no
// request for jobs or logs.
TEST_F(CiCommands, RunLogsOverTheApiOnlyWhereTheReleaseServesThem) {
  struct Case {
    std::string version;
    std::string out;
    std::vector<std::string> targets;
  } cases[] = {
      {"16.0.5+gitea-1.22.0",
       "=== Task 1326: build [success] ===\nfrom the API\n\n=== Task 5: lint [running] ===\nstill running\n",
       {"GET " + kApiPrefix + "actions/tasks?limit=50&page=1", "GET /api/v1/version",
        "GET " + kApiPrefix + "actions/runs?run_number=862&limit=1&page=1", "GET " + kApiPrefix + "actions/runs/9001/jobs",
        "GET /api/v1/repos/ravik/tolva", "GET " + kApiPrefix + "actions/jobs/77/logs",
        "GET " + kApiPrefix + "actions/jobs/78/logs"}},
      {"15.0.3+gitea-1.22.0",
       "=== Task 1326: build [success] ===\nfrom the pod\n\n=== Task 5: lint [running] ===\n",
       {"GET " + kApiPrefix + "actions/tasks?limit=50&page=1", "GET /api/v1/version", "GET /api/v1/repos/ravik/tolva"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    server_->clear();
    installFakeKubectl(kDefaultHead);
    // The text differs from the API's, so the output shows which source was used. The fake kubectl
    // is there for both versions, hence a wrong choice would show as the wrong text.
    putCompressedLog(kPodDir + "2e/1326.log.zst", "from the pod\n");
    reply(kApiPrefix + "actions/tasks?limit=50&page=1", 200,
          R"({"workflow_runs":[{"id":1326,"name":"build","run_number":862,"status":"success"},)"
          R"({"id":5,"name":"lint","run_number":862,"status":"running"}]})");
    reply("/api/v1/version", 200, R"({"version":")" + c.version + R"("})");
    // The replies for runs, jobs and logs are registered for the older release too; only the
    // target list proves that they were not asked for.
    reply(kApiPrefix + "actions/runs?run_number=862&limit=1&page=1", 200,
          R"({"workflow_runs":[{"id":9001,"index_in_repo":862,"status":"running"}],"total_count":1})");
    reply(kApiPrefix + "actions/runs/9001/jobs", 200,
          R"([{"id":77,"task_id":1326,"name":"build"},{"id":78,"task_id":5,"name":"lint"}])");
    reply(kApiPrefix + "actions/jobs/77/logs", 200, "from the API\n");
    reply(kApiPrefix + "actions/jobs/78/logs", 200, "still running");
    ChildResult r = tolva({"ci", "logs", "--run", "862", "--logs"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(targets(), c.targets);
  }
}

// tea's "insecure: true" does not turn certificate checks off: against a
// server whose certificate is not trusted, the command fails and its error
// names the login and points to SSL_CERT_FILE. The login needs a --host
// without a port, so the fake listens on the https default port; skipped
// where that port cannot be had.
TEST_F(CiCommands, InsecureTeaLoginStillVerifiesCertificates) {
  // Held by pointer so that the constructor can run inside the try block while the server lives
  // until the end of the test.
  std::unique_ptr<tolva::testing::RecordingServer> onDefaultPort;
  try {
    onDefaultPort = std::make_unique<tolva::testing::RecordingServer>(certs_, 443);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot listen on 127.0.0.1:443: " << e.what();
  }
  onDefaultPort->reply("/api/v1/repos/ravik/tolva/contents/.forgejo/workflows",
                       CannedReply{200, "[]", {}, {}});
  const std::string teaFile = dir_ + "/.config/tea/config.yml";
  tolva::testing::writeFile(teaFile, "logins:\n  - name: lab\n    url: https://127.0.0.1\n"
                                     "    token: tea-token\n    insecure: true\n");
  chmod(teaFile.c_str(), 0600);
  for (bool trusted : {false, true}) {
    // tolva() cannot be used here: it adds host_ and sets FORGEJO_TOKEN, which would leave the tea
    // login out of the test.
    ChildOptions o = trustingChild({"ci", "workflow", "list", "--host", "127.0.0.1"});
    o.env["HOME"] = dir_;
    o.env["XDG_CONFIG_HOME"] = "";
    // Without this variable the token can only come from the tea login, as the Authorization check
    // at the end confirms.
    o.unsetEnv.push_back("FORGEJO_TOKEN");
    if (!trusted) {
      tolva::testing::writeFile(dir_ + "/empty-ca.pem", "");
      // Replaces the trust that trustingChild set up, so that checking the fake's certificate
      // fails.
      o.env["SSL_CERT_FILE"] = dir_ + "/empty-ca.pem";
    }
    ChildResult r = tolva::testing::runChild(o);
    if (trusted) {
      // With a trusted certificate the insecure mark causes no message at all; the hint belongs to
      // the failure only.
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, "no workflows found\n");
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    const std::string line = r.lastErrLine();
    EXPECT_TRUE(line.starts_with("listing workflows: Get \"https://127.0.0.1/api/v1/")) << line;
    EXPECT_TRUE(line.ends_with(" (tea login \"lab\" for 127.0.0.1 is marked insecure, but tolva "
                               "always verifies the server's certificate: point SSL_CERT_FILE at "
                               "the certificate authority that signed it)"))
        << line;
  }
  // The untrusted run comes first and must leave nothing behind, so the one request here carries
  // the token of the trusted run.
  ASSERT_EQ(onDefaultPort->requests().size(), 1u);  // only the trusted run got through
  EXPECT_EQ(onDefaultPort->requests()[0].header("Authorization"), "token tea-token");
}

}  // namespace
}  // namespace tolva::ci
