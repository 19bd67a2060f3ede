/*
 * Calls runComment directly, with a ForgeTestWorld standing in for HTTP, child processes,
 * environment, standard input and both outputs. Cases build CommentOptions through options(), add
 * the positional arguments with withArgs, queue an answer where a POST is expected, then check the
 * returned status, the recorded requests and the printed text. Each case gets a new world, so no
 * request or output carries over to the next. The order of checks is fixed here too: repository
 * inference, issue number, body sources, token, and only then the POST.
 */
#include <gtest/gtest.h>

#include "forge/forge_options.h"
#include "fakes/forge_test_world.h"

namespace tolva::forge {
namespace {

using TestWorld = testing::ForgeTestWorld;
using testing::withArgs;

// The host is fixed so that the tests can spell out whole URLs. An empty `repo` counts as --repo
// not given, which leaves a positional argument or the git remote to name the repository.
CommentOptions options(std::string body, bool readStdin = false, std::string repo = "") {
  CommentOptions o;
  o.host = "forge.example";
  o.repo = std::move(repo);
  o.body = std::move(body);
  o.readStdin = readStdin;
  return o;
}

TEST(CommentCommand, PostsTheBodyAndPrintsTheNewId) {
  TestWorld t;
  t.http.reply(201, R"({"id":3141,"body":"short note"})");
  // A positional repository wins over the one in the options, so "flag/ignored" must not reach the
  // URL. The issue "+123" is accepted and goes into the path as 123.
  auto st =
      runComment(withArgs(options("short note", false, "flag/ignored"), {"ravik/tolva", "+123"}), t.world);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(t.out.str(), "3141\n");
  EXPECT_EQ(t.err.str(), "");
  // With the repository given, git is not run at all.
  EXPECT_TRUE(t.processes.runs.empty());
  ASSERT_EQ(t.http.sent.size(), 1u);
  const HttpRequest& req = t.http.sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://forge.example/api/v1/repos/ravik/tolva/issues/123/comments");
  EXPECT_EQ(req.headers, (HeaderList{{"Authorization", "token tok-123"},
                                     {"Content-Type", "application/json"},
                                     {"Accept", "application/json"}}));
  EXPECT_EQ(req.body, R"({"body":"short note"})");
}

TEST(CommentCommand, BodySources) {
  struct Case {
    std::string name;
    CommentOptions opts;
    std::string stdinText;
    std::string sentBody;
  } cases[] = {
      {"stdin kept exactly, trailing line breaks included", options("", true),
       "Multiline body here.\n\n  indented\t<tag> & \"q\"\n\n",
       R"({"body":"Multiline body here.\n\n  indented\t\u003ctag\u003e \u0026 \"q\"\n\n"})"},
      {"--body is not trimmed", options("  note \n"), "ignored stdin", R"({"body":"  note \n"})"},
      {"white space only is a body", options("", true), "\n", R"({"body":"\n"})"},
  };
  for (const auto& c : cases) {
    TestWorld t;
    // Set for the --body case as well: its "ignored stdin" must not turn up in the request.
    t.setStdin(c.stdinText);
    t.http.reply(201, R"({"id":7})");
    auto st = runComment(withArgs(c.opts, {"9"}), t.world);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    ASSERT_EQ(t.http.sent.size(), 1u) << c.name;
    EXPECT_EQ(t.http.sent[0].body, c.sentBody) << c.name;
    EXPECT_EQ(t.http.sent[0].url,
              "https://forge.example/api/v1/repos/origin-owner/origin-repo/issues/9/comments");
    EXPECT_EQ(t.out.str(), "7\n");
  }
}

// Several cases carry two faults at once, and the expected message shows which check comes first.
// "12a" is no number, but the failing git is reported; "-3" comes with an empty body, but the
// issue is reported.
TEST(CommentCommand, FailuresBeforeThePostSendNothing) {
  struct Case {
    std::string name;
    CommentOptions opts;
    std::vector<std::string> args;
    std::string stdinText;
    bool gitFails = false;
    bool noToken = false;
    std::string message;
  } cases[] = {
      {"inference before the issue check",
       options("x"),
       {"12a"},
       "",
       true,
       false,
       "--repo not set and could not infer from git remote: git remote get-url origin: "
       "exit status 128"},
      {"issue zero",
       options("x"),
       {"o/n", "0"},
       "",
       false,
       false,
       R"(issue must be a positive integer, got "0")"},
      {"issue check before the body check",
       options(""),
       {"o/n", "-3"},
       "",
       false,
       false,
       R"(issue must be a positive integer, got "-3")"},
      {"both body sources",
       options("x", true),
       {"o/n", "1"},
       "from stdin",
       false,
       false,
       "--body and --stdin are mutually exclusive"},
      {"body sources checked before the token",
       options("x", true),
       {"o/n", "1"},
       "",
       false,
       true,
       "--body and --stdin are mutually exclusive"},
      {"empty stdin",
       options("", true),
       {"o/n", "1"},
       "",
       false,
       false,
       "comment body is empty; use --body or --stdin"},
      {"no body at all",
       options(""),
       {"o/n", "1"},
       "stdin not read",
       false,
       true,
       "comment body is empty; use --body or --stdin"},
      {"no token",
       options("x"),
       {"o/n", "1"},
       "",
       false,
       true,
       "no token found; set FORGEJO_TOKEN or configure tea"},
  };
  for (const auto& c : cases) {
    TestWorld t;
    t.setStdin(c.stdinText);
    if (c.gitFails) {
      // The exit code 128 reappears in the message as "exit status 128"; git's own error text does
      // not.
      t.processes.exits(128, "",
                        "fatal: not a git repository (or any of the parent directories): .git\n");
    }
    if (c.noToken) {
      // Erasing the variable is not enough, because the token is then looked up in tea's
      // configuration under HOME. A home that does not exist leaves that lookup empty too.
      t.env.erase("FORGEJO_TOKEN");
      t.env["HOME"] = "/nonexistent/home/for/tolva/tests";
    }
    auto st = runComment(withArgs(c.opts, c.args), t.world);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
    EXPECT_TRUE(t.http.sent.empty()) << c.name;
    EXPECT_EQ(t.out.str(), "") << c.name;
  }
}

// White space at the end of the server's answer is trimmed before it goes into the message, so a
// 401 with only a line break ends right after the colon and blank.
TEST(CommentCommand, ServerAnswersThatFail) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {404, "{\"errors\":null,\"message\":\"The target couldn't be found.\"}\n",
       R"(Forgejo returned HTTP 404: {"errors":null,"message":"The target couldn't be found."})"},
      {401, "\n", "Forgejo returned HTTP 401: "},
  };
  for (const auto& c : cases) {
    TestWorld t;
    t.http.reply(c.status, c.body);
    auto st = runComment(withArgs(options("x"), {"o/n", "1"}), t.world);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(t.out.str(), "");
  }

  // The comment exists on the server, but the answer cannot be read.
  TestWorld t;
  // Status 201 passes the status check, but "Created" is not JSON, so no id is printed. Only the
  // prefix is compared, since the rest is the parser's wording.
  t.http.reply(201, "Created");
  auto st = runComment(withArgs(options("x"), {"o/n", "1"}), t.world);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("parsing response: ")) << st.error().message();
  EXPECT_EQ(t.out.str(), "");
}

}  // namespace
}  // namespace tolva::forge
