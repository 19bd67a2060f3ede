// The built tolva against a Forgejo whose replies stop short of their announced
// length: the status decides, and whatever body arrived is used.
#include <gtest/gtest.h>

#include <string>

#include "fakes/cut_short_replies.h"

namespace tolva::forge {
namespace {

using tolva::testing::CutShortCase;
using tolva::testing::ShortReplyForgejo;

// The 201 body {"id":5} is whole JSON although the connection ends before the announced length, so
// the command still prints 5 and succeeds. For 404 and 500 the exit code is 1, and the partial
// body is quoted in the error as if it were complete.
TEST(CutShortForgejoReplies, StatusDecidesAndWhatArrivedIsUsed) {
  ShortReplyForgejo forgejo("tolva-forge-short");
  const std::string comments = "/api/v1/repos/ravik/tolva/issues/7/comments";
  const std::string issue = "/api/v1/repos/ravik/tolva/issues/7";
  forgejo.expect({
      {"posted comment, reply cut short",
       {"comment", "ravik/tolva", "7", "--body", "hi"},
       comments,
       CutShortCase{.status = 201, .body = R"({"id":5})", .contentType = "application/json"},
       0,
       "5\n",
       ""},
      {"refusal cut short",
       {"comment", "ravik/tolva", "7", "--body", "hi"},
       comments,
       CutShortCase{.status = 404, .body = "missing"},
       1,
       "",
       "Forgejo returned HTTP 404: missing"},
      {"issue view, error reply cut short",
       {"issue", "view", "ravik/tolva", "7"},
       issue,
       CutShortCase{.status = 500, .body = "half"},
       1,
       "",
       "Forgejo returned HTTP 500: half"},
  });
  // Two of the three cases post to this path, so a count of 2 proves that a cut reply does not
  // make the command post the comment again.
  ASSERT_EQ(forgejo.server().requestsTo(comments).size(), 2u);
  EXPECT_EQ(forgejo.server().requestsTo(comments)[0].body, R"({"body":"hi"})");
}

}  // namespace
}  // namespace tolva::forge
