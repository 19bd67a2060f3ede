// `scripts/demo --keep`, then `tolva doctor` inside the stack it keeps
// running, without a terminal: every check the demo's stack can answer
// passes. The demo makes its own private network namespace, and is asked to
// refuse to run without one (its ports are fixed).
#include <gtest/gtest.h>

#include <sstream>

#include "fakes/private_network.h"
#include "fakes/tolva_process.h"

namespace tolva::doctor {
namespace {

using tolva::testing::ChildOptions;
using tolva::testing::ChildResult;

TEST(DemoDoctor, EveryCheckPassesInsideTheKeptDemo) {
  if (std::string why = tolva::testing::privateNetworkUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string home = tolva::testing::makeTempDir("tolva-demo-home");
  tolva::testing::RemoveOnExit cleanup{home};
  ChildOptions o;
  o.program = TOLVA_SOURCE_DIR "/scripts/demo";
  o.args = {"--keep"};
  o.env = {{"TOLVA_DEMO_PREBUILT", TOLVA_BUILD_DIR},
           {"TOLVA_DEMO_REQUIRE_NETNS", "1"},
           {"TOLVA_DEMO_KEEP_COMMAND", "echo '-- doctor'; $TOLVA_DEMO_DOCTOR; rc=$?; echo '-- end'; exit $rc"},
           {"HOME", home},
           {"NO_COLOR", "1"}};
  o.unsetEnv = {"XDG_CONFIG_HOME", "FORGEJO_TOKEN", "TOLVA_DEMO_INNER", "TOLVA_DEMO_NETNS"};
  ChildResult r = tolva::testing::runChild(o, std::chrono::seconds(240));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("demo: PASS"), std::string::npos) << r.out << r.err;
  const std::size_t from = r.out.find("-- doctor\n");
  const std::size_t to = r.out.find("-- end\n");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << r.out;
  const std::string report = r.out.substr(from + 10, to - from - 10);

  // The checks of the stack itself pass, each slot's listener included.
  const char* passes[] = {
      "\u2713 token: from the environment (FORGEJO_TOKEN)\n",
      "\u2713 forgejo: http://127.0.0.1:18091 accepts the token of \"tolva-demo-bot\"\n",
      "\u2713 repository: demo/tolva is visible\n",
      "\u2713 relay: http://127.0.0.1:18090 answers\n",
      "\u2713 dispatcher: http://127.0.0.1:18081 answers\n",
      "\u2713 slot tolva-slot-1: listener at http://127.0.0.1:19999 answers as tolva-slot-1\n",
      "\u2713 slot tolva-slot-2: listener at http://127.0.0.1:20000 answers as tolva-slot-2\n",
  };
  for (const char* line : passes) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "missing from:\n" << report;
  }
  // Nothing else fails or warns. A check is skipped only where it cannot
  // apply: outside a slot worktree, or where a service does not serve what
  // the check reads; the secret may not exist yet where the services do not
  // make one.
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("\u2713 ")) continue;
    const bool allowed = line.ends_with("skipped (not inside a tolva-slot-N worktree)") ||
                         line.find("is older than this check)") != std::string::npos ||
                         (line.starts_with("! workstation secret: ") && line.ends_with("on the first run")) ||
                         (line.starts_with("    ") && report.find("! workstation secret: ") != std::string::npos);
    EXPECT_TRUE(allowed) << line << "\nin:\n" << report;
  }
}

}  // namespace
}  // namespace tolva::doctor
