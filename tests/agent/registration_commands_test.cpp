// `agent register` and `agent deregister` against a fake relay.
#include <gtest/gtest.h>

#include "agent/agent_options.h"
#include "agent_test_world.h"
#include "fakes/recording_server.h"

namespace tolva::agent {
namespace {

using tolva::testing::RecordingServer;

// Registering and deregistering send the same JSON body to the same path and differ only in the
// method. The body is compared as text, so the order of its keys matters too.
TEST(RelayCommands, RegisterAndDeregisterSendTheFlags) {
  RecordingServer relay;
  testing::TestWorld t;
  RelayFlags f{.relay = relay.baseUrl(), .repo = "ravik/tolva", .issue = 144, .url = "http://127.0.0.1:19999/wakeup"};
  ASSERT_TRUE(runRegister(f, t.world));
  ASSERT_TRUE(runDeregister(f, t.world));
  EXPECT_EQ(t.out.str(), "registered: relay=" + relay.baseUrl() +
                             " repo=ravik/tolva url=http://127.0.0.1:19999/wakeup\n"
                             "deregistered: relay=" + relay.baseUrl() +
                             " repo=ravik/tolva url=http://127.0.0.1:19999/wakeup\n");
  // Asked by path alone, the relay returns both methods in order of arrival, which is why index 0
  // is the registration.
  auto reqs = relay.requestsTo("/register");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "DELETE");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, R"({"repo":"ravik/tolva","issue":144,"url":"http://127.0.0.1:19999/wakeup"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }

  // With a branch and no issue, "branch" takes the place of "issue" in the body, and the unset
  // issue is left out altogether. The relay already holds the two earlier requests, so the newest
  // one is taken with back().
  RelayFlags b{.relay = relay.baseUrl(), .repo = "o/n", .branch = "feat/x", .url = "u"};
  ASSERT_TRUE(runRegister(b, t.world));
  EXPECT_EQ(relay.requestsTo("/register").back().body, R"({"repo":"o/n","branch":"feat/x","url":"u"})");
}

// The issue or branch is checked first, then the URL: empty flags lack both but report only the
// former. `all` does not stand in for either. The repository is empty throughout and is never
// complained about, so its check comes after these two.
TEST(RelayCommands, FlagChecksComeInOrder) {
  struct Case {
    RelayFlags flags;
    std::string registerError, deregisterError;
  };
  const Case cases[] = {
      {{.all = true, .url = "http://x/wakeup"}, "one of --issue or --branch is required",
       "one of --issue or --branch is required"},
      {{}, "one of --issue or --branch is required", "one of --issue or --branch is required"},
      {{.issue = 144}, "--url is required for register", "--url is required for deregister"},
      {{.branch = "main"}, "--url is required for register", "--url is required for deregister"},
  };
  for (const auto& c : cases) {
    testing::TestWorld t;
    Status reg = runRegister(c.flags, t.world);
    Status dereg = runDeregister(c.flags, t.world);
    ASSERT_FALSE(reg);
    ASSERT_FALSE(dereg);
    EXPECT_EQ(reg.error().message(), c.registerError);
    EXPECT_EQ(dereg.error().message(), c.deregisterError);
  }
}

TEST(RelayCommands, RepositoryMustBeOwnerAndName) {
  RecordingServer relay;
  // Path climbing, a missing or an extra part, a query character and an empty name. Issue and URL
  // are filled in, so only the repository can be at fault.
  for (const std::string repo : {"a/b/../../admin", "tolva", "o/n/x", "../n", "o/n?x=1", ""}) {
    testing::TestWorld t;
    RelayFlags f{.relay = relay.baseUrl(), .repo = repo, .issue = 5, .url = "http://127.0.0.1:1/wakeup"};
    // Both commands run, in this order, while the braced list is built, before the first status is
    // checked.
    for (Status st : {runRegister(f, t.world), runDeregister(f, t.world)}) {
      ASSERT_FALSE(st) << repo;
      EXPECT_EQ(st.error().message(), "invalid repository \"" + repo + "\": expected owner/name");
    }
    EXPECT_EQ(t.out.str(), "");
  }
  // One relay serves all the cases, so this single check covers all twelve runs: the repository is
  // refused before anything is sent.
  EXPECT_TRUE(relay.requests().empty());
}

TEST(RelayCommands, RelayRefusalIsWrapped) {
  RecordingServer relay;
  // Given without a method, the canned reply answers both the POST and the DELETE. Its body goes
  // into the error unchanged, including the final newline.
  relay.reply("/register", {404, "no such repo\n"});
  testing::TestWorld t;
  RelayFlags f{.relay = relay.baseUrl(), .repo = "ravik/tolva", .issue = 5, .url = "http://127.0.0.1:1/wakeup"};
  Status reg = runRegister(f, t.world);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(), "registering: relay returned HTTP 404: no such repo\n");
  Status dereg = runDeregister(f, t.world);
  ASSERT_FALSE(dereg);
  EXPECT_EQ(dereg.error().message(), "deregistering: relay returned HTTP 404: no such repo\n");
  // The success lines must not appear when the relay has refused.
  EXPECT_EQ(t.out.str(), "");
}

}  // namespace
}  // namespace tolva::agent
