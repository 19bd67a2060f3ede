// The built tolva against a Forgejo whose replies stop short of their announced
// length: the CI client decides by the status and decodes what arrived.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/short_reply_server.h"
#include "fakes/tolva_process.h"

namespace tolva::ci {
namespace {

using tolva::testing::ChildOptions;
using tolva::testing::ChildResult;
using tolva::testing::cutShortReply;
using tolva::testing::RawReply;
using tolva::testing::ShortReplyServer;

TEST(CutShortCiReplies, StatusDecidesAndWhatArrivedIsUsed) {
  const std::string dir = tolva::testing::makeTempDir("tolva-ci-short");
  tolva::testing::RemoveOnExit cleanup{dir};
  auto certs = tolva::testing::makeTestCertificates(dir);
  ASSERT_FALSE(certs.caFile.empty());
  ShortReplyServer server(certs);
  const std::string runs = "/api/v1/repos/ravik/tolva/actions/runs";
  const std::string workflows = "/api/v1/repos/ravik/tolva/contents/.forgejo/workflows";
  const std::string dispatch = "/api/v1/repos/ravik/tolva/actions/workflows/ci.yml/dispatches";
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
      {"run listing refused, cut short",
       {"ci", "logs", "--repo", "ravik/tolva", "--branch", "main"},
       runs,
       {cutShortReply(500, "half", 100)},
       1,
       "",
       "fetching runs: HTTP 500: half"},
      {"workflow listing, first JSON value complete, reply cut short",
       {"ci", "workflow", "list", "--repo", "ravik/tolva"},
       workflows,
       {cutShortReply(200, R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml"}])", 1000,
                      "application/json")},
       0,
       "FILE" + std::string(36, ' ') + " PATH\n" + std::string(80, '-') + "\nci.yml" +
           std::string(34, ' ') + " .forgejo/workflows/ci.yml\n",
       ""},
      {"workflow dispatch accepted, reply cut short",
       {"ci", "workflow", "run", "ci.yml", "--repo", "ravik/tolva", "--ref", "main"},
       dispatch,
       {cutShortReply(204, "", 100)},
       0,
       "Dispatched ci.yml on ref \"main\"\n",
       ""},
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
  ASSERT_EQ(server.requestsTo(dispatch).size(), 1u);
  EXPECT_EQ(server.requestsTo(dispatch)[0].body, R"({"ref":"main"})");
}

}  // namespace
}  // namespace tolva::ci
