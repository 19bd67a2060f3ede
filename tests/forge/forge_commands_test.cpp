// The built tolva binary against a fake Forgejo served over HTTPS on loopback,
// trusted through a throwaway certificate authority (SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "fakes/https_forgejo_fixture.h"
#include "fakes/private_network.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"

namespace tolva::forge {
namespace {

using namespace tolva::testing;

// Adds an empty home directory and builders for child processes to the HTTPS fixture, whose dir_,
// host_, certs_ and server_ the tests use directly. A test sets replies on server_, runs the
// binary with child(), and then compares the exit code, both outputs and the recorded requests.
class ForgeCommandsTest : public HttpsForgejoFixture {
 protected:
  ForgeCommandsTest() : HttpsForgejoFixture("tolva-forge") {}

  void SetUp() override {
    HttpsForgejoFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // code below would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    home_ = dir_ + "/home";
    std::filesystem::create_directories(home_);
  }

  // A child with the fake's CA trusted, an empty home, a token in the
  // environment and no proxy settings.
  ChildOptions child(std::vector<std::string> args) const {
    ChildOptions o = trustingChild(std::move(args));
    // Keeps the tea configuration of whoever runs the tests out of reach, so that a token can come
    // only from what the test itself provides.
    o.env["HOME"] = home_;
    o.env["FORGEJO_TOKEN"] = "env-token";
    o.cwd = dir_;  // not a git working copy
    return o;
  }

  // A git working copy whose origin is `remote`.
  std::string gitRepo(const std::string& remote) const {
    // The path is the same on each call, and adding "origin" a second time makes git fail, so a
    // test can call this only once.
    std::string repo = dir_ + "/work";
    std::filesystem::create_directories(repo);
    // The order matters: the remote can be added only after "init" has made the repository.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q"},
          std::vector<std::string>{"remote", "add", "origin", remote}}) {
      ChildOptions o;
      o.program = "git";
      o.args = args;
      o.cwd = repo;
      // With the empty home, the user's own git configuration does not affect these commands.
      o.env = {{"HOME", home_}};
      ChildResult r = tolva::testing::runChild(o);
      // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns
      // a value.
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    return repo;
  }

  // `post` selects the check on Content-Type: a POST must name JSON, while a GET sends no body and
  // must not have the header at all.
  static void expectHeaders(const RecordedRequest& req, const std::string& token, bool post) {
    EXPECT_EQ(req.header("Authorization"), "token " + token);
    EXPECT_EQ(req.header("Accept"), "application/json");
    if (post) {
      EXPECT_EQ(req.header("Content-Type"), "application/json");
    } else {
      EXPECT_FALSE(req.hasHeader("Content-Type"));
    }
  }

  // Shared by child() and gitRepo(). The token tests write a tea configuration below it before
  // they start the child.
  std::string home_;
};

// Both a positional repository and --repo are given; the request must go to the positional
// ravik/tolva and not to other/repo.
TEST_F(ForgeCommandsTest, CommentPostsBodyFlag) {
  server_->reply("POST", "/api/v1/repos/ravik/tolva/issues/123/comments",
                 CannedReply{201, R"({"id":4242,"body":"short note"})"});
  ChildResult r =
      tolva::testing::runChild(child({"comment", "ravik/tolva", "123", "--repo", "other/repo",
                                      "--body", "short note", "--host", host_}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "4242\n");
  EXPECT_EQ(r.err, "");
  auto reqs = server_->requests();
  // Has to be an ASSERT: with no request recorded, going on would read reqs[0] from an empty
  // vector.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/ravik/tolva/issues/123/comments");
  expectHeaders(reqs[0], "env-token", true);
  EXPECT_EQ(reqs[0].body, R"({"body":"short note"})");
}

TEST_F(ForgeCommandsTest, CommentFromStdinWithRepositoryFromGitRemote) {
  // The scp-like form of a remote: the part after the colon, less ".git", gives
  // inf-owner/inf-repo. The remote's host is not used for the request, which still goes to the
  // --host given.
  std::string repo = gitRepo("git@forge.example:inf-owner/inf-repo.git");
  server_->reply("POST", "/api/v1/repos/inf-owner/inf-repo/issues/12/comments",
                 CannedReply{201, R"({"id":7})"});
  // An empty --body beside --stdin counts as not given, so the two do not clash here.
  ChildOptions o = child({"comment", "+12", "--stdin", "--body", "", "--host", host_});
  o.cwd = repo + "/";
  o.stdinText = "Multiline body here.\n<b>&\n\n";
  ChildResult r = tolva::testing::runChild(o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
  EXPECT_EQ(r.err, "");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/inf-owner/inf-repo/issues/12/comments");
  expectHeaders(reqs[0], "env-token", true);
  EXPECT_EQ(reqs[0].body, R"({"body":"Multiline body here.\n\u003cb\u003e\u0026\n\n"})");
}

// Fetches the issue and then its comments, as two GET requests in that order, and prints both as
// one text. The repository comes from an https remote this time.
TEST_F(ForgeCommandsTest, IssueViewPrintsIssueAndComments) {
  std::string repo = gitRepo("https://forge.example/ravik/tolva.git");
  server_->reply("GET", "/api/v1/repos/ravik/tolva/issues/112",
                 CannedReply{200, R"({"number":112,"title":"Queue stalls","state":"open",
                   "body":"It stalls.\n","user":{"login":"ravik"},
                   "created_at":"2024-03-05T23:30:00+09:00",
                   "html_url":"https://forge.example/ravik/tolva/issues/112"})"});
  server_->reply("GET", "/api/v1/repos/ravik/tolva/issues/112/comments",
                 CannedReply{200, R"([{"id":1,"body":"Looking.","user":{"login":"agent"},
                   "created_at":"2024-03-05T23:45:10+09:00"}])"});
  ChildOptions o = child({"issue", "view", "112", "--comments", "--host", host_});
  o.cwd = repo;
  // Times are printed in the offset they carry, not in the local zone. The comment's
  // 23:45:10+09:00 is 14:45 UTC and would be 06:45 in Los Angeles, yet 23:45 is expected.
  o.env["TZ"] = "America/Los_Angeles";
  ChildResult r = tolva::testing::runChild(o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "# #112 Queue stalls (open)\n\n"
            "@ravik \u00b7 2024-03-05 \u00b7 https://forge.example/ravik/tolva/issues/112\n\n"
            "It stalls.\n\n"
            "\n---\n**@agent** \u00b7 2024-03-05 23:45\n\nLooking.\n");
  EXPECT_EQ(r.err, "");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/ravik/tolva/issues/112");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/api/v1/repos/ravik/tolva/issues/112/comments");
  for (const auto& req : reqs) {
    expectHeaders(req, "env-token", false);
    EXPECT_EQ(req.body, "");
  }
}

TEST_F(ForgeCommandsTest, FailuresEndWithTheErrorAsLastLine) {
  server_->reply("POST", "/api/v1/repos/o/n/issues/404/comments",
                 CannedReply{404, "{\"message\":\"The target couldn't be found.\"}\n"});
  server_->reply("POST", "/api/v1/repos/o/n/issues/201/comments", CannedReply{201, "Created"});
  // The message holds this body trimmed at both ends: "internal error".
  server_->reply("GET", "/api/v1/repos/o/n/issues/500", CannedReply{500, "\n  internal error\n"});
  // This answer has no user, created_at or html_url. The issue is still printed, with a bare "@",
  // the date 0001-01-01 and nothing for the address, and the empty body becomes "_(no body)_".
  server_->reply("GET", "/api/v1/repos/o/n/issues/7",
                 CannedReply{200, R"({"number":7,"title":"T","state":"closed","body":""})"});
  server_->reply("GET", "/api/v1/repos/o/n/issues/7/comments",
                 CannedReply{503, "unavailable\n"});

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string lastLine;  // exact, or a prefix when it ends in ": "
    std::string out;
    // How far the command got: 0 when it is refused before sending, 1 when the first request
    // fails, 2 when the issue was fetched and its comments then failed. In that last case the
    // issue is already on standard output although the exit code is 1.
    size_t requests;
  } cases[] = {
      {"no arguments", {"comment"}, "accepts between 1 and 2 arg(s), received 0", "", 0},
      {"three arguments",
       {"issue", "view", "a", "b", "c"},
       "accepts between 1 and 2 arg(s), received 3",
       "",
       0},
      {"negative issue",
       {"comment", "o/n", "--body", "x", "--", "-3"},
       R"(issue must be a positive integer, got "-3")",
       "",
       0},
      {"issue zero",
       {"issue", "view", "o/n", "0"},
       R"(issue must be a positive integer, got "0")",
       "",
       0},
      {"inference before the issue check",
       {"comment", "12a", "--body", "x"},
       "--repo not set and could not infer from git remote: git remote get-url origin: "
       "exit status 128",
       "",
       0},
      {"body and stdin",
       {"comment", "o/n", "1", "--body", "x", "--stdin"},
       "--body and --stdin are mutually exclusive",
       "",
       0},
      {"empty stdin",
       {"comment", "o/n", "1", "--stdin"},
       "comment body is empty; use --body or --stdin",
       "",
       0},
      {"server error on comment",
       {"comment", "o/n", "404", "--body", "x"},
       R"(Forgejo returned HTTP 404: {"message":"The target couldn't be found."})",
       "",
       1},
      {"created but unreadable answer",
       {"comment", "o/n", "201", "--body", "x"},
       "parsing response: ",
       "",
       1},
      {"server error on issue",
       {"issue", "view", "o/n", "500", "--comments"},
       "Forgejo returned HTTP 500: internal error",
       "",
       1},
      {"comments fail after the issue",
       {"issue", "view", "o/n", "7", "--comments"},
       "fetching comments: Forgejo returned HTTP 503: unavailable",
       "# #7 T (closed)\n\n@ \u00b7 0001-01-01 \u00b7 \n\n_(no body)_\n",
       2},
  };
  for (const auto& c : cases) {
    // The replies are set once above the loop, while requests are counted for each case. The loop
    // therefore relies on clear() dropping the recorded requests and keeping the replies.
    server_->clear();
    // The host goes first: everything after "--" is positional.
    std::vector<std::string> args = c.args;
    // The flag goes right after the command words: index 2 for "issue view", index 1 for
    // "comment". The negative issue thus becomes comment --host H o/n --body x -- -3, where "--"
    // stops -3 from being read as a flag.
    args.insert(args.begin() + (args[0] == "issue" ? 2 : 1), {"--host", host_});
    ChildResult r = tolva::testing::runChild(child(args));
    EXPECT_EQ(r.exitCode, 1) << c.name;
    if (c.lastLine.ends_with(": ")) {
      EXPECT_TRUE(r.lastErrLine().starts_with(c.lastLine)) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.lastErrLine(), c.lastLine) << c.name << ": " << r.err;
    }
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(server_->requests().size(), c.requests) << c.name;
  }
}

// A repository name goes into the API path unescaped: one that is not
// owner/name is refused before any request, whichever way it was given.
TEST_F(ForgeCommandsTest, RepositoryThatIsNotOwnerAndNameSendsNothing) {
  // This remote yields "../admin", which has exactly one slash. Counting slashes is not enough to
  // refuse it; the owner ".." has to be refused as well.
  const std::string work = gitRepo("https://forge.example/../admin.git");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // False runs the child in dir_, which is no working copy, so the name being refused can only
    // be the one on the command line.
    bool inGitRepo;
    std::string lastLine;
  } cases[] = {
      {"positional", {"comment", "a/b/../../admin", "1", "--body", "x"}, false,
       R"(invalid repository "a/b/../../admin": expected owner/name)"},
      {"flag", {"comment", "1", "--repo", "o/n?x=1", "--body", "x"}, false,
       R"(invalid repository "o/n?x=1": expected owner/name)"},
      {"issue view positional", {"issue", "view", "o/n/x", "3"}, false,
       R"(invalid repository "o/n/x": expected owner/name)"},
      {"issue view flag", {"issue", "view", "7", "--repo", "../n"}, false,
       R"(invalid repository "../n": expected owner/name)"},
      {"git remote", {"comment", "1", "--body", "x"}, true,
       R"(--repo not set and could not infer from git remote: invalid repository "../admin": expected owner/name)"},
      {"git remote for issue view", {"issue", "view", "1"}, true,
       R"(--repo not set and could not infer from git remote: invalid repository "../admin": expected owner/name)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + (args[0] == "issue" ? 2 : 1), {"--host", host_});
    ChildOptions o = child(args);
    if (c.inGitRepo) o.cwd = work;
    ChildResult r = tolva::testing::runChild(o);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.lastErrLine(), c.lastLine) << c.name << ": " << r.err;
  }
  // Nothing clears the server inside the loop, so this one check covers all the cases.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ForgeCommandsTest, UnreadableStdinIsReported) {
  // Standard input opened on a directory: reading it fails.
  ChildOptions o = child({"-c", "exec \"$0\" \"$@\" < /", TOLVA_BINARY, "comment", "o/n", "1",
                          "--stdin", "--host", host_});
  // ChildOptions can only supply text as standard input, so a shell does the redirection. In its
  // script "$0" is the tolva binary and "$@" the arguments after it; exec replaces the shell, so
  // the exit code and the error line are tolva's own.
  o.program = "sh";
  ChildResult r = tolva::testing::runChild(o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.lastErrLine(), "reading stdin: read /dev/stdin: is a directory") << r.err;
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ForgeCommandsTest, UntrustedServerCertificateIsATransportError) {
  ChildOptions o = child({"comment", "o/n", "1", "--body", "x", "--host", host_});
  // Another authority than the one that signed the server's certificate.
  std::filesystem::create_directories(dir_ + "/other");
  TestCertificates other = tolva::testing::makeTestCertificates(dir_ + "/other");
  ASSERT_FALSE(other.caFile.empty());
  // Replaces the authority that child() had set. The child then has no reason to accept the fake's
  // certificate, and the TLS handshake fails before an HTTP request is sent.
  o.env["SSL_CERT_FILE"] = other.caFile;
  ChildResult r = tolva::testing::runChild(o);
  EXPECT_EQ(r.exitCode, 1);
  // Only the method and URL are compared, because the text after them is the wording of the TLS
  // failure.
  EXPECT_TRUE(r.lastErrLine().starts_with("Post \"https://" + host_ +
                                          "/api/v1/repos/o/n/issues/1/comments\": "))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ForgeCommandsTest, TokenLookupWithoutEnvironmentVariable) {
  // A tea login matches on the host name alone, so a --host that carries a
  // port matches no login.
  std::filesystem::create_directories(home_ + "/.config/tea");
  // The login names the same address and port as --host, so the port is the one thing that can
  // keep them from matching.
  tolva::testing::writeFile(home_ + "/.config/tea/config.yml",
                            "logins:\n  - name: local\n    url: https://127.0.0.1:" +
                                std::to_string(server_->port()) + "\n    token: tea-token\n");
  // A variable that is set but empty must behave like one that is absent.
  for (bool setEmpty : {false, true}) {
    ChildOptions o = child({"issue", "view", "o/n", "1", "--host", host_});
    if (setEmpty) {
      o.env["FORGEJO_TOKEN"] = "";
    } else {
      // Both steps are needed: erase() drops the value that child() added, and unsetEnv removes
      // one that the child would inherit from the test process.
      o.env.erase("FORGEJO_TOKEN");
      o.unsetEnv.push_back("FORGEJO_TOKEN");
    }
    ChildResult r = tolva::testing::runChild(o);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.lastErrLine(), "no token found; set FORGEJO_TOKEN or configure tea") << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server_->requests().empty());
}

// The token from a tea login needs a --host without a port, so the fake must
// listen on the https default port: the test runs in a private network of its
// own, where that port is free whatever else runs on this machine.
TEST(ForgeCommands, TokenFromTeaConfiguration) {
  // The string must stay equal to the fixture and test name of the TEST_F below; renaming one
  // means changing the other.
  tolva::testing::expectPassesInPrivateNetwork("ForgeCommandsInNamespace.TokenFromTeaConfiguration");
}

// Its test is part of the same binary, so an ordinary run reaches it as well, outside the private
// network. SetUp skips it there and lets it run only when ForgeCommands.TokenFromTeaConfiguration
// has started it inside.
class ForgeCommandsInNamespace : public ForgeCommandsTest {
 protected:
  void SetUp() override {
    if (!tolva::testing::insidePrivateNetwork()) {
      // Returns from SetUp at once, and GoogleTest then leaves out the test body, so the body
      // never sees a fixture that was not set up.
      GTEST_SKIP() << "runs only inside the private network that ForgeCommands.TokenFromTeaConfiguration makes";
    }
    // Comes before the base SetUp, so that what the base starts on loopback can be reached.
    tolva::testing::setUpLoopbackOnly();
    if (HasFatalFailure()) return;
    ForgeCommandsTest::SetUp();
  }
};

TEST_F(ForgeCommandsInNamespace, TokenFromTeaConfiguration) {
  // A second server beside server_, on port 443, which https uses when --host has no port. It
  // presents the same certificates, so the authority trusted by child() holds for it too.
  auto onDefaultPort = std::make_unique<RecordingServer>(certs_, 443);
  onDefaultPort->reply("POST", "/api/v1/repos/o/n/issues/3/comments",
                       CannedReply{201, R"({"id":33})"});
  // tea's own place on this platform.
#ifdef __APPLE__
  const std::string teaDir = home_ + "/Library/Application Support/tea";
#else
  const std::string teaDir = home_ + "/.config/tea";
#endif
  std::filesystem::create_directories(teaDir);
  tolva::testing::writeFile(teaDir + "/config.yml",
                            "logins:\n"
                            "  - url: https://forge.example\n    token: wrong-host\n"
                            "  - url: https://127.0.0.1:3000/sub\n    token: tea-token\n"
                            "    default: true\n");
  ChildOptions o = child({"comment", "o/n", "3", "--body", "via tea", "--host", "127.0.0.1"});
  // Empty counts as not set, which sends the lookup on to tea's configuration.
  o.env["FORGEJO_TOKEN"] = "";
  ChildResult r = tolva::testing::runChild(o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "33\n");
  auto reqs = onDefaultPort->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/issues/3/comments");
  expectHeaders(reqs[0], "tea-token", true);
  EXPECT_EQ(reqs[0].body, R"({"body":"via tea"})");
}

// --host takes a host name (optionally with a port), not a URL: every command
// that has it refuses one before anything else, and asks nothing.
TEST_F(ForgeCommandsTest, HostThatIsAUrlIsRefused) {
  const std::string url = "http://" + host_;
  // A value with a scheme gets the line ending in "not a URL". One with a path or a user name, or
  // an empty one, gets the line that mentions the optional port.
  struct Case {
    std::string host;
    std::string line;
  } hosts[] = {
      {url, "invalid --host \"" + url + "\": expected a host name such as forge.example, not a URL"},
      {"https://forge.example", "invalid --host \"https://forge.example\": expected a host name such as forge.example, not a URL"},
      {host_ + "/api", "invalid --host \"" + host_ + "/api\": expected a host name such as forge.example, optionally with a port"},
      {"user@" + host_, "invalid --host \"user@" + host_ + "\": expected a host name such as forge.example, optionally with a port"},
      {"", "invalid --host \"\": expected a host name such as forge.example, optionally with a port"},
  };
  // The ci commands name no repository and run outside a git working copy. They would fail on that
  // too, so the expected line also shows that the host is checked before the repository is
  // inferred.
  const std::vector<std::vector<std::string>> commands = {
      {"comment", "ravik/tolva", "1", "--body", "x"}, {"issue", "view", "ravik/tolva", "1"},
      {"ci", "logs"}, {"ci", "workflow", "list"}, {"ci", "workflow", "run", "ci.yml"}};
  for (const Case& h : hosts) {
    // Taken by value, because the host is appended to the copy. None of these commands contains
    // "--", so the flag can stand at the end.
    for (std::vector<std::string> args : commands) {
      args.push_back("--host");
      args.push_back(h.host);
      ChildResult r = tolva::testing::runChild(child(args));
      EXPECT_EQ(r.exitCode, 1) << args[0] << " " << h.host;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.lastErrLine(), h.line) << args[0];
    }
  }
  EXPECT_TRUE(server_->requests().empty());
  // A host with a port is what --host takes.
  server_->reply("GET", "/api/v1/repos/ravik/tolva/issues/1",
                 CannedReply{200, R"({"number":1,"title":"t","state":"open","body":"","user":{"login":"a"}})"});
  // The counterpart to the refusals: the same "issue view" with plain host_ succeeds, so it was
  // the form of the host that was refused above.
  ChildResult ok = tolva::testing::runChild(child({"issue", "view", "ravik/tolva", "1", "--host", host_}));
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

}  // namespace
}  // namespace tolva::forge
