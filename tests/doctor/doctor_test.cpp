// `tolva doctor` against fakes of every piece: each case breaks one piece and
// the checks say which, in travel order, with a fix; the token never shows.
#include "doctor/checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "doctor/report.h"
#include "fakes/fake_world.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"

namespace tolva::doctor {
namespace {

using namespace std::chrono_literals;
using tolva::testing::CannedReply;
using tolva::testing::ChildResult;
using tolva::testing::RecordingServer;

// Passed in as the forge token and later searched for in the reports and the child's output, so it
// has to be a text that could not turn up there by chance.
const std::string kToken = "s3cret-token-0123456789";

// Called inside the case lambdas, so the port is asked for when the case runs and not when the
// table is built.
std::string deadUrl() { return "http://127.0.0.1:" + std::to_string(tolva::testing::refusingPort()); }

// A set-up where every piece works; each case then breaks one.
struct Stack {
  // The servers are members and exist before this body runs, so their base URLs can be put into
  // the slot list and the options here.
  Stack() {
    // A handler instead of a canned reply, because the answer depends on the header: "token " plus
    // kToken gets the user alice, while "token wrong" gets a 401.
    forgejo.handle("GET", "/api/v1/user", [](const tolva::testing::RecordedRequest& r) {
      if (r.header("Authorization") != "token " + kToken) return ServerResponse::error(401, "unauthorized");
      ServerResponse ok = ServerResponse::json(R"({"id":1,"login":"alice"})");
      return ok;
    });
    // Answers without looking at the token, so a wrong token shows up at /api/v1/user and not
    // here.
    forgejo.reply("GET", "/api/v1/repos/demo/tolva", CannedReply{200, "{}"});
    // The working case expects the relay to pass with this answer, so a 405 counts as reachable.
    relay.fallback(CannedReply{405, "method not allowed\n"});
    slot.reply("/healthz", CannedReply{200, R"({"slot":"tolva-slot-1"})"});
    dispatcher.reply("/healthz", CannedReply{200, ""});
    dispatcher.reply("/queue", CannedReply{200, "[]"});
    setSlots("tolva-slot-1", slot.baseUrl());
    home = tolva::testing::makeTempDir("tolva-doctor");
    opts.forgejoUrl = forgejo.baseUrl();
    opts.relay = relay.baseUrl();
    opts.dispatcherUrl = dispatcher.baseUrl();
    // Named but not created: the working case expects a pass for a state file that does not exist
    // yet.
    opts.stateFile = home + "/state.json";
    opts.repo = "demo/tolva";
    fake.env["FORGEJO_TOKEN"] = kToken;
    fake.env["HOME"] = home;
    fake.cwd = home;
    // A real HTTP client on a fake world, so the checks travel over loopback to the recording
    // servers. The world holds a plain pointer into this Stack.
    fake.world.http = &http;
  }
  // Removes links without following them, so the case that links the state file to a system file
  // leaves the target alone.
  ~Stack() { std::filesystem::remove_all(home); }

  // Describes one free slot, whose name appears both as the map key and inside Config. Name and
  // URL are pasted in unescaped, so they must hold no quotes or backslashes.
  void setSlots(const std::string& name, const std::string& url) {
    dispatcher.reply("/slots", CannedReply{200, R"({"queue_length":0,"slots":{")" + name +
                                                    R"(":{"Config":{"Name":")" + name + R"(","URL":")" + url +
                                                    R"("},"status":"free","assigned_at":"0001-01-01T00:00:00Z"}}})"});
  }

  RecordingServer forgejo, relay, dispatcher, slot;
  std::string home;
  DoctorOptions opts;
  tolva::testing::FakeWorld fake;
  CurlHttpClient http;
};

// Flattens the results to a string such as "+token xforgejo -repository ", so one comparison
// covers names, outcomes and order. Each entry ends in a space, which is why the expected strings
// do too.
std::string outcomes(const std::vector<CheckResult>& checks) {
  std::string out;
  for (const CheckResult& c : checks) {
    out += c.outcome == Outcome::kPass ? "+" : c.outcome == Outcome::kFail ? "x" : "-";
    out += c.name + " ";
  }
  return out;
}

// Checks that depend on a broken piece are expected as skipped, not failed: without a token both
// forgejo and repository are skipped, and with the dispatcher down a single "slots" entry stands
// in for the slots nobody could list.
TEST(Doctor, EachBrokenPieceIsNamedWithItsFix) {
  // Worktree and wakeup log are skipped even when all is well, because the working directory is
  // the temporary home and not a slot's worktree.
  const std::string allGood =
      "+token +forgejo +repository +relay +dispatcher +slot tolva-slot-1 -worktree -wakeup log +state file ";
  struct Case {
    const char* name;
    std::function<void(Stack&)> breakIt;
    std::string outcomes;
    // Kept apart from the outcomes because a skip is no failure: the case with an empty state file
    // path skips that check and still passes overall.
    bool fails;
  } cases[] = {
      {"everything works", [](Stack&) {}, allGood, false},
      {"no token anywhere", [](Stack& s) { s.fake.env.erase("FORGEJO_TOKEN"); },
       "xtoken -forgejo -repository +relay +dispatcher +slot tolva-slot-1 -worktree -wakeup log +state file ",
       true},
      {"Forgejo down", [](Stack& s) { s.opts.forgejoUrl = deadUrl(); },
       "+token xforgejo -repository +relay +dispatcher +slot tolva-slot-1 -worktree -wakeup log +state file ",
       true},
      {"Forgejo refuses the token", [](Stack& s) { s.fake.env["FORGEJO_TOKEN"] = "wrong"; },
       "+token xforgejo -repository +relay +dispatcher +slot tolva-slot-1 -worktree -wakeup log +state file ",
       true},
      {"repository not visible", [](Stack& s) { s.opts.repo = "demo/secret"; },
       "+token +forgejo xrepository +relay +dispatcher +slot tolva-slot-1 -worktree -wakeup log +state file ",
       true},
      {"relay down", [](Stack& s) { s.opts.relay = deadUrl(); },
       "+token +forgejo +repository xrelay +dispatcher +slot tolva-slot-1 -worktree -wakeup log +state file ",
       true},
      {"dispatcher down", [](Stack& s) { s.opts.dispatcherUrl = deadUrl(); },
       "+token +forgejo +repository +relay xdispatcher -slots -worktree -wakeup log +state file ", true},
      {"a listener answering as another slot",
       [](Stack& s) { s.slot.reply("/healthz", CannedReply{200, R"({"slot":"tolva-slot-2"})"}); },
       "+token +forgejo +repository +relay +dispatcher xslot tolva-slot-1 -worktree -wakeup log +state file ",
       true},
      {"a listener that is down", [](Stack& s) { s.setSlots("tolva-slot-1", deadUrl()); },
       "+token +forgejo +repository +relay +dispatcher xslot tolva-slot-1 -worktree -wakeup log +state file ",
       true},
      {"a state file others may write",
       [](Stack& s) {
         // Valid content, so the file's mode is what fails the check. The chmod afterwards sets
         // the write bits exactly, which a mode given at creation could not, as the umask trims
         // it.
         tolva::testing::writeFile(s.opts.stateFile, "{}");
         ::chmod(s.opts.stateFile.c_str(), 0666);
       },
       "+token +forgejo +repository +relay +dispatcher +slot tolva-slot-1 -worktree -wakeup log xstate file ",
       true},
      {"a state file that is a link",
       [](Stack& s) { std::filesystem::create_symlink("/etc/passwd", s.opts.stateFile); },
       "+token +forgejo +repository +relay +dispatcher +slot tolva-slot-1 -worktree -wakeup log xstate file ", true},
      {"no state file at all", [](Stack& s) { s.opts.stateFile = ""; },
       "+token +forgejo +repository +relay +dispatcher +slot tolva-slot-1 -worktree -wakeup log -state file ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Stack per case, so what one case breaks cannot reach the next.
    Stack s;
    // Set up for all cases, though just the "repository not visible" case asks for this
    // repository.
    s.forgejo.reply("GET", "/api/v1/repos/demo/secret", CannedReply{404, "{}"});
    c.breakIt(s);
    std::vector<CheckResult> checks = runChecks(s.opts, s.fake.world);
    EXPECT_EQ(outcomes(checks), c.outcomes);
    EXPECT_EQ(allPassed(checks), !c.fails);
    // A failed check must offer a fix written as a sentence; passes and skips are not held to
    // this.
    for (const CheckResult& check : checks) {
      if (check.outcome == Outcome::kFail) {
        EXPECT_FALSE(check.fix.empty()) << check.name;
        EXPECT_TRUE(check.fix.ends_with(".")) << check.fix;
      }
    }
    // Both formats are joined so that one search covers them, in passing and failing cases alike.
    const std::string report = formatReport(checks, false) + formatReportJson(checks);
    EXPECT_EQ(report.find(kToken), std::string::npos) << report;
  }
}

// Hand-made results, so the formatting is tested without servers. A failure adds its fix on a line
// indented by four spaces, and a skip puts its reason in brackets.
TEST(Doctor, ReportLinesAndJson) {
  std::vector<CheckResult> checks = {
      {"token", Outcome::kPass, "from the environment (FORGEJO_TOKEN)", ""},
      {"relay", Outcome::kFail, "https://relay.example not reachable: refused", "Fix the relay URL."},
      {"worktree", Outcome::kSkip, "not inside a tolva-slot-N worktree", ""},
  };
  EXPECT_EQ(formatReport(checks, false),
            "\u2713 token: from the environment (FORGEJO_TOKEN)\n"
            "\u2717 relay: https://relay.example not reachable: refused\n"
            "    Fix the relay URL.\n"
            "- worktree: skipped (not inside a tolva-slot-N worktree)\n");
  auto v = nlohmann::json::parse(formatReportJson(checks));
  // One failure among the three is enough to turn "ok" false.
  EXPECT_EQ(v["ok"], false);
  EXPECT_EQ(v["checks"][1]["result"], "fail");
  EXPECT_EQ(v["checks"][1]["fix"], "Fix the relay URL.");
  EXPECT_EQ(v["checks"][2]["result"], "skip");
  // The same list without the failed relay leaves a pass and a skip, and that counts as ok.
  EXPECT_TRUE(nlohmann::json::parse(formatReportJson({checks[0], checks[2]}))["ok"]);
}

TEST(Doctor, TokenFromATeaLoginNamesTheLoginNotTheToken) {
  Stack s;
  // With the variable gone, the token has to come from the tea configuration under HOME.
  s.fake.env.erase("FORGEJO_TOKEN");
  // The same URL as the login written below. Just the token check is examined, so it does not
  // matter that nothing answers at this reserved name.
  s.opts.forgejoUrl = "https://forge.example";
  tolva::testing::writeFile(s.home + "/.config/tea/config.yml",
                            "logins:\n  - name: work\n    url: https://forge.example\n    token: " + kToken + "\n");
  // The token check comes first in travel order, which front() relies on.
  CheckResult token = runChecks(s.opts, s.fake.world).front();
  EXPECT_EQ(token.outcome, Outcome::kPass);
  // An exact match, which also proves that the token is not part of the detail.
  EXPECT_EQ(token.detail, "from tea login \"work\" in " + s.home + "/.config/tea/config.yml");
}

TEST(Doctor, InsideASlotWorktree) {
  Stack s;
  // A slot number of its own, so that its /tmp log path is this test's.
  const int n = 5000 + static_cast<int>(::getpid() % 4000);
  // The process id picks a number from 5000 to 8999: process 12345 leaves 345 after the modulo,
  // which gives tolva-slot-5345.
  const std::string name = "tolva-slot-" + std::to_string(n);
  const std::string log = "/tmp/wakeup-" + name + ".log";
  std::filesystem::create_directories(s.home + "/" + name);
  s.fake.cwd = s.home + "/" + name;
  // Clears a leftover from an earlier run with the same number, since the first round expects
  // nothing wrong at this path. A missing file is no error here.
  std::filesystem::remove(log);
  // An unknown name yields a default-built result, so the test goes on to its comparisons.
  auto find = [](const std::vector<CheckResult>& checks, const std::string& which) {
    for (const CheckResult& c : checks) {
      if (c.name == which) return c;
    }
    return CheckResult{};
  };
  std::vector<CheckResult> checks = runChecks(s.opts, s.fake.world);
  // The port is the slot number plus 19998, so slot 5345 listens on 25343.
  EXPECT_EQ(find(checks, "worktree").detail, fmt::format("slot {}, port {}", name, n + 19998));
  EXPECT_EQ(find(checks, "wakeup log").outcome, Outcome::kPass);
  // Someone planted a link where the listener will write.
  std::filesystem::create_symlink(s.home + "/elsewhere", log);
  // The link's target was never created, so the check has to notice the link itself and not what
  // it leads to. The earlier results are a snapshot, hence the second run.
  checks = runChecks(s.opts, s.fake.world);
  EXPECT_EQ(find(checks, "wakeup log").outcome, Outcome::kFail);
  EXPECT_EQ(find(checks, "wakeup log").detail, log + ": a symbolic link");
  // The log lies in /tmp, outside the home that Stack removes.
  std::filesystem::remove(log);
}

// Runs the built program as a child process, once with all pieces working and once with a dead
// relay.
TEST(Doctor, ExitStatusAndJsonFromTheCommand) {
  Stack s;
  std::vector<std::string> args = {"doctor", "--forgejo-url", s.opts.forgejoUrl, "--relay", s.opts.relay,
                                   "--dispatcher-url", s.opts.dispatcherUrl, "--state-file", s.opts.stateFile,
                                   "--repo", "demo/tolva"};
  // The child's working directory is the temporary home, so its worktree checks are skipped as in
  // the in-process cases.
  tolva::testing::ChildOptions o{.args = args, .env = {{"FORGEJO_TOKEN", kToken}, {"HOME", s.home}}, .cwd = s.home};
  ChildResult good = tolva::testing::runChild(o);
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("\u2713 forgejo: " + s.opts.forgejoUrl + " accepts the token of \"alice\"\n"),
            std::string::npos)
      << good.out;

  o.args.push_back("--json");
  // Index 4 is the value after --relay, counting "doctor" as 0; reordering the arguments above
  // would change a different option.
  o.args[4] = deadUrl();  // --relay
  ChildResult bad = tolva::testing::runChild(o);
  EXPECT_EQ(bad.exitCode, 1);
  // Standard output must parse as JSON by itself, so the summary line belongs on standard error.
  auto v = nlohmann::json::parse(bad.out);
  EXPECT_EQ(v["ok"], false);
  // Skipped checks count towards the nine: token, forgejo, repository, relay, dispatcher, one
  // slot, worktree, wakeup log and state file.
  EXPECT_EQ(bad.err, "doctor: 1 of 9 checks failed\n");
  EXPECT_EQ((bad.out + bad.err + good.out + good.err).find(kToken), std::string::npos);
}

}  // namespace
}  // namespace tolva::doctor
