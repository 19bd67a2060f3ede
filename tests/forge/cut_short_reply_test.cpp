// The built tolva against a Forgejo whose replies stop short of their announced
// length: the status decides, and whatever body arrived is used.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/short_reply_server.h"
#include "fakes/tolva_process.h"

namespace tolva::forge {
namespace {

using tolva::testing::ChildOptions;
using tolva::testing::ChildResult;
using tolva::testing::cutShortReply;
using tolva::testing::RawReply;
using tolva::testing::ShortReplyServer;

TEST(CutShortForgejoReplies, StatusDecidesAndWhatArrivedIsUsed) {
  const std::string dir = tolva::testing::makeTempDir("tolva-forge-short");
  tolva::testing::RemoveOnExit cleanup{dir};
  auto certs = tolva::testing::makeTestCertificates(dir);
  ASSERT_FALSE(certs.caFile.empty());
  ShortReplyServer server(certs);
  const std::string comments = "/api/v1/repos/ravik/tolva/issues/7/comments";
  const std::string issue = "/api/v1/repos/ravik/tolva/issues/7";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string path;
    RawReply reply;
    int exitCode;
    std::string out;      // standard output
    std::string errLine;  // last line of standard error
  };
  const std::vector<Case> cases = {
      {"posted comment, reply cut short",
       {"comment", "ravik/tolva", "7", "--body", "hi"},
       comments,
       {cutShortReply(201, R"({"id":5})", 100, "application/json")},
       0,
       "5\n",
       ""},
      {"refusal cut short",
       {"comment", "ravik/tolva", "7", "--body", "hi"},
       comments,
       {cutShortReply(404, "missing", 100)},
       1,
       "",
       "Forgejo returned HTTP 404: missing"},
      {"issue view, error reply cut short",
       {"issue", "view", "ravik/tolva", "7"},
       issue,
       {cutShortReply(500, "half", 100)},
       1,
       "",
       "Forgejo returned HTTP 500: half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reply(c.path, c.reply);
    ChildOptions o;
    o.args = c.args;
    o.args.insert(o.args.end(), {"--host", server.host()});
    o.env = {{"SSL_CERT_FILE", certs.caFile}, {"FORGEJO_TOKEN", "tok"}, {"HOME", dir}};
    o.unsetEnv = {"SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "http_proxy",
                  "HTTP_PROXY",   "all_proxy",   "ALL_PROXY"};
    o.cwd = dir;
    ChildResult r = tolva::testing::runChild(o);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.lastErrLine(), c.errLine);
  }
  ASSERT_EQ(server.requestsTo(comments).size(), 2u);
  EXPECT_EQ(server.requestsTo(comments)[0].body, R"({"body":"hi"})");
}

}  // namespace
}  // namespace tolva::forge
