// The read check of a registrant's token: Forgejo's answers, and what is
// remembered of a yes (and never of a no).
#include <gtest/gtest.h>

#include "fakes/forgejo_repo_access.h"
#include "fakes/recording_server.h"
#include "relay/repo_access.h"

namespace tolva::relay {
namespace {

using namespace std::chrono_literals;
using tolva::testing::RecordingServer;

// Runs the relay's repository read check against a recording HTTP server that plays Forgejo, and
// judges it by verdict, by reason text and by how many requests reached the server. One test keeps
// a single checker and hands it the time, so that a remembered answer shows as a request not made.
// The other builds a new checker for each canned reply, so that each reply is judged alone.
TEST(RepoAccess, RemembersAYesForFiveMinutesAndANoNotAtAll) {
  RecordingServer forge;
  forge.fallback({404, "404 page not found"});
  tolva::testing::serveRepositories(forge, {{"tok-alice", "ravik/tolva"}});
  CurlHttpClient http;
  // The base URL ends in a slash here and has none in the other test; the path that asked() counts
  // has a single slash either way.
  RepoAccess access(forge.baseUrl() + "/", http);
  const auto t0 = RepoAccess::Clock::now();
  const auto asked = [&] { return forge.requestsTo("GET", "/api/v1/repos/ravik/tolva").size(); };

  EXPECT_EQ(access.check("tok-alice", "ravik/tolva", t0).verdict, RepoAccess::Verdict::kReads);
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(forge.requestsTo("GET", "/api/v1/repos/ravik/tolva")[0].header("Authorization"), "token tok-alice");
  // The repository's name in another letter case is the same repository.
  EXPECT_EQ(access.check("tok-alice", "Ravik/Tolva", t0 + 4min).verdict, RepoAccess::Verdict::kReads);
  EXPECT_EQ(access.check("tok-alice", "ravik/tolva", t0 + 4min).verdict, RepoAccess::Verdict::kReads);
  EXPECT_EQ(asked(), 1u);
  // Six minutes after the first yes. Had the checks at four minutes renewed it, it would hold
  // until minute nine and the count would stay at 1.
  EXPECT_EQ(access.check("tok-alice", "ravik/tolva", t0 + 6min).verdict, RepoAccess::Verdict::kReads);
  EXPECT_EQ(asked(), 2u);

  // A no is asked again each time: a token given access meanwhile passes.
  EXPECT_EQ(access.check("tok-bob", "ravik/tolva", t0).verdict, RepoAccess::Verdict::kRefused);
  // The time passed stays t0, so only the changed table can turn the refusal into a yes.
  tolva::testing::serveRepositories(forge, {{"tok-alice", "ravik/tolva"}, {"tok-bob", "ravik/tolva"}});
  EXPECT_EQ(access.check("tok-bob", "ravik/tolva", t0).verdict, RepoAccess::Verdict::kReads);
}

TEST(RepoAccess, TellsARefusalFromAForgeThatCannotSay) {
  RecordingServer forge;
  struct Case {
    tolva::testing::CannedReply reply;
    RepoAccess::Verdict verdict;
    std::string why;
  };
  // A repository without "permissions" counts as readable, but once the object is there only a
  // boolean true for "pull" will do: push rights or the string "yes" are refused. A 502 or a body
  // that is not JSON says nothing about the token, hence kUnknown.
  const Case cases[] = {
      {{200, R"({"full_name":"o/r","permissions":{"pull":true}})"}, RepoAccess::Verdict::kReads, ""},
      {{200, R"({"full_name":"o/r"})"}, RepoAccess::Verdict::kReads, ""},
      {{200, R"({"full_name":"o/r","permissions":{"pull":false,"push":true}})"}, RepoAccess::Verdict::kRefused,
       "the token cannot read o/r on Forgejo (no pull permission)"},
      {{200, R"({"full_name":"o/r","permissions":{"pull":"yes"}})"}, RepoAccess::Verdict::kRefused,
       "the token cannot read o/r on Forgejo (no pull permission)"},
      {{403, R"({"message":"token does not have at least one of required scope(s): [read:repository]"})"},
       RepoAccess::Verdict::kRefused, "the token cannot read o/r on Forgejo (HTTP 403)"},
      {{502, "bad gateway"}, RepoAccess::Verdict::kUnknown, "Forgejo answered HTTP 502"},
      {{200, "<html>"}, RepoAccess::Verdict::kUnknown, "Forgejo's answer is not a repository"},
  };
  CurlHttpClient http;
  for (const Case& c : cases) {
    forge.reply("/api/v1/repos/o/r", c.reply);
    // A fresh checker each time: nothing remembered from the case before.
    RepoAccess access(forge.baseUrl(), http);
    RepoAccess::Answer a = access.check("tok", "o/r");
    EXPECT_EQ(a.verdict, c.verdict) << c.reply.body;
    EXPECT_EQ(a.why, c.why) << c.reply.body;
  }
}

}  // namespace
}  // namespace tolva::relay
