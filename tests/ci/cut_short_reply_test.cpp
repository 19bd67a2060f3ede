// The built tolva against a Forgejo whose replies stop short of their announced
// length: the CI client decides by the status and decodes what arrived.
#include <gtest/gtest.h>

#include <string>

#include "fakes/cut_short_replies.h"

namespace tolva::ci {
namespace {

using tolva::testing::CutShortCase;
using tolva::testing::ShortReplyForgejo;

TEST(CutShortCiReplies, StatusDecidesAndWhatArrivedIsUsed) {
  ShortReplyForgejo forgejo("tolva-ci-short");
  const std::string runs = "/api/v1/repos/ravik/tolva/actions/runs";
  const std::string workflows = "/api/v1/repos/ravik/tolva/contents/.forgejo/workflows";
  const std::string dispatch = "/api/v1/repos/ravik/tolva/actions/workflows/ci.yml/dispatches";
  // The columns of a row are a label, the arguments, the request target, the reply, the exit code,
  // standard output and the error expected. In the listing, 1000 bytes are announced but the body
  // has 54; since its JSON is complete, the command succeeds. Its file column is 40 characters
  // wide: "FILE" takes 36 spaces and "ci.yml" 34, with one more before the path.
  forgejo.expect({
      {"run listing refused, cut short",
       {"ci", "logs", "--repo", "ravik/tolva", "--branch", "main"},
       runs,
       CutShortCase{.status = 500, .body = "half"},
       1,
       "",
       "fetching runs: HTTP 500: half"},
      {"workflow listing, first JSON value complete, reply cut short",
       {"ci", "workflow", "list", "--repo", "ravik/tolva"},
       workflows,
       CutShortCase{.body = R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml"}])",
                    .contentType = "application/json",
                    .announced = 1000},
       0,
       "FILE" + std::string(36, ' ') + " PATH\n" + std::string(80, '-') + "\nci.yml" +
           std::string(34, ' ') + " .forgejo/workflows/ci.yml\n",
       ""},
      {"workflow dispatch accepted, reply cut short",
       {"ci", "workflow", "run", "ci.yml", "--repo", "ravik/tolva", "--ref", "main"},
       dispatch,
       CutShortCase{.status = 204},
       0,
       "Dispatched ci.yml on ref \"main\"\n",
       ""},
  });
  // Exactly one POST must arrive: taking the shortened reply for a failure and sending the
  // dispatch again would ask for the workflow to be started twice.
  ASSERT_EQ(forgejo.server().requestsTo(dispatch).size(), 1u);
  EXPECT_EQ(forgejo.server().requestsTo(dispatch)[0].body, R"({"ref":"main"})");
}

}  // namespace
}  // namespace tolva::ci
