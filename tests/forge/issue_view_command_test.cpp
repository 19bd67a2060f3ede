/*
 * Runs the issue view command from options to output against scripted HTTP replies and compares
 * what it prints character by character. The command resolves its target and token, fetches the
 * issue and, if asked, makes a second request for the comments, so replies are queued in that
 * order. Text mode prints the issue before it asks for the comments, while JSON mode holds
 * everything back until both answers are in. The failure tests pin that difference through the
 * output left behind.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "forge/forge_options.h"
#include "fakes/forge_test_world.h"

namespace tolva::forge {
namespace {

using TestWorld = testing::ForgeTestWorld;
using testing::withArgs;

// The repository may be left empty when a test passes it as a positional argument instead;
// withArgs adds those.
IssueViewOptions options(bool comments, std::string repo = "") {
  IssueViewOptions o;
  o.host = "forge.example";
  o.repo = std::move(repo);
  o.comments = comments;
  return o;
}

// The values are picked to expose mix-ups: the id 9001 differs from the number 112, and the braces
// in the title would upset a formatter if the title were ever used as a format string.
const char* kIssue = R"({
  "id": 9001, "number": 112, "title": "Slot table {lost} after restart", "state": "open",
  "body": "Steps:\n1. restart\n2. look\n",
  "user": {"login": "ravik"}, "created_at": "2024-03-05T23:30:00+09:00",
  "html_url": "https://forge.example/ravik/tolva/issues/112"
})";

// Times are shown in the offset they were sent with and cut, not rounded: 23:59:59.999+09:00
// prints as 23:59. Each body is followed by one more line break even if it already ends in one,
// which is why "Fixed in #113\n" leaves an empty line.
TEST(IssueViewCommand, PrintsIssueAndCommentsExactly) {
  TestWorld t;
  t.http.reply(200, kIssue);
  t.http.reply(200, R"([
    {"id": 1, "body": "First look.", "user": {"login": "agent-1"},
     "created_at": "2024-03-05T23:59:59.999+09:00"},
    {"id": 2, "body": "Fixed in #113\n", "user": {"login": "ravik"},
     "created_at": "2024-03-06T07:05:00-05:00"}
  ])");
  auto st = runIssueView(withArgs(options(true), {"ravik/tolva", "112"}), t.world);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(t.out.str(),
            "# #112 Slot table {lost} after restart (open)\n"
            "\n"
            "@ravik \u00b7 2024-03-05 \u00b7 https://forge.example/ravik/tolva/issues/112\n"
            "\n"
            "Steps:\n1. restart\n2. look\n"
            "\n"
            "\n---\n**@agent-1** \u00b7 2024-03-05 23:59\n\nFirst look.\n"
            "\n---\n**@ravik** \u00b7 2024-03-06 07:05\n\nFixed in #113\n\n");
  EXPECT_EQ(t.err.str(), "");
  ASSERT_EQ(t.http.sent.size(), 2u);
  EXPECT_EQ(t.http.sent[0].url, "https://forge.example/api/v1/repos/ravik/tolva/issues/112");
  EXPECT_EQ(t.http.sent[1].url,
            "https://forge.example/api/v1/repos/ravik/tolva/issues/112/comments");
  for (const auto& req : t.http.sent) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.headers,
              (HeaderList{{"Authorization", "token tok-123"}, {"Accept", "application/json"}}));
  }
}

// The first date shows that no conversion to UTC takes place: 23:00 at -02:00 on 2023-12-31 is
// already 2024 in UTC, yet 2023-12-31 is printed. An empty issue body gets a placeholder, but an
// empty comment body prints as an empty line. Missing texts leave their separators standing, hence
// the two spaces in "# #3  ()".
TEST(IssueViewCommand, BodyAndCommentVariants) {
  struct Case {
    std::string name;
    std::string issue;
    bool comments;
    std::string commentsReply;
    std::string out;
  } cases[] = {
      {"empty body, no comments flag",
       R"({"number":3,"title":"T","state":"closed","body":"","user":{"login":"u"},
           "created_at":"2023-12-31T23:00:00-02:00","html_url":"U"})",
       false, "", "# #3 T (closed)\n\n@u \u00b7 2023-12-31 \u00b7 U\n\n_(no body)_\n"},
      {"comments flag, no comments",
       R"({"number":3,"title":"T","state":"open","body":"b","user":{"login":"u"},
           "created_at":"2024-01-01T00:00:00Z","html_url":"U"})",
       true, "[]", "# #3 T (open)\n\n@u \u00b7 2024-01-01 \u00b7 U\n\nb\n"},
      {"unset stamps and missing keys", R"({"number":3})", true, R"([{"id":1}])",
       "# #3  ()\n\n@ \u00b7 0001-01-01 \u00b7 \n\n_(no body)_\n"
       "\n---\n**@** \u00b7 0001-01-01 00:00\n\n\n"},
  };
  for (const auto& c : cases) {
    TestWorld t;
    t.http.reply(200, c.issue);
    // Queued only when the command will ask for it; otherwise a reply would be left over.
    if (c.comments) t.http.reply(200, c.commentsReply);
    auto st = runIssueView(withArgs(options(c.comments, "o/n"), {"3"}), t.world);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(t.out.str(), c.out) << c.name;
    EXPECT_EQ(t.http.sent.size(), c.comments ? 2u : 1u) << c.name;
  }
}

TEST(IssueViewCommand, PrintsEveryCommentOfTheOnePageFetched) {
  TestWorld t;
  t.http.reply(200, R"({"number":1,"title":"T","state":"open","body":"b"})");
  std::string page = "[";
  std::string expected;
  for (int i = 1; i <= 50; ++i) {
    if (i > 1) page += ",";
    // Doubled braces are literal ones to fmt. The day and the minute are both i % 28 + 1, which
    // stays within 1 to 28 and so is valid in February: comment 28 gets 01 and comment 50 gets 23.
    page += fmt::format(
        R"({{"id":{0},"body":"c{0}","user":{{"login":"u{0}"}},"created_at":"2024-02-{1:02d}T10:{1:02d}:00Z"}})",
        i, i % 28 + 1);
    expected +=
        fmt::format("\n---\n**@u{0}** \u00b7 2024-02-{1:02d} 10:{1:02d}\n\nc{0}\n", i, i % 28 + 1);
  }
  page += "]";
  t.http.reply(200, page);
  auto st = runIssueView(withArgs(options(true, "o/n"), {"1"}), t.world);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Comparing the tail covers the order and number of the comments, and that nothing follows the
  // last one, without repeating the issue header.
  EXPECT_TRUE(t.out.str().ends_with(expected));
  // Only the first page is asked for.
  EXPECT_EQ(t.http.sent.size(), 2u);
}

TEST(IssueViewCommand, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // 0 means that no reply is queued, because the command must fail before it sends anything.
    int issueStatus;
    std::string issueBody;
    int commentsStatus;  // 0: not reached
    std::string commentsBody;
    bool noToken;
    std::string message;
    std::string out;
  } cases[] = {
      {"bad issue number",
       {"o/n", "12a"},
       0,
       "",
       0,
       "",
       false,
       R"(issue must be a positive integer, got "12a")",
       ""},
      {"no token",
       {"o/n", "1"},
       0,
       "",
       0,
       "",
       true,
       "no token found; set FORGEJO_TOKEN or configure tea",
       ""},
      {"issue not found",
       {"o/n", "1"},
       404,
       "{\"message\":\"not found\"}\n",
       0,
       "",
       false,
       R"(Forgejo returned HTTP 404: {"message":"not found"})",
       ""},
      {"issue not JSON", {"o/n", "1"}, 200, "<html>", 0, "", false, "parsing response: ", ""},
      {"comments fail after the issue is printed",
       {"o/n", "1"},
       200,
       R"({"number":1,"title":"T","state":"open","body":"b"})",
       502,
       " bad gateway\n",
       false,
       "fetching comments: Forgejo returned HTTP 502: bad gateway",
       "# #1 T (open)\n\n@ \u00b7 0001-01-01 \u00b7 \n\nb\n"},
      {"comments not a list",
       {"o/n", "1"},
       200,
       R"({"number":1,"title":"T","state":"open","body":"b"})",
       200,
       R"({"id":1})",
       false,
       "fetching comments: parsing response: ",
       "# #1 T (open)\n\n@ \u00b7 0001-01-01 \u00b7 \n\nb\n"},
  };
  for (const auto& c : cases) {
    TestWorld t;
    // Removing the variable is not enough, as a tea configuration could also supply a token.
    // Pointing HOME at a missing directory keeps the settings of the machine running the tests out
    // of it.
    if (c.noToken) {
      t.env.erase("FORGEJO_TOKEN");
      t.env["HOME"] = "/nonexistent/home/for/tolva/tests";
    }
    if (c.issueStatus != 0) t.http.reply(c.issueStatus, c.issueBody);
    if (c.commentsStatus != 0) t.http.reply(c.commentsStatus, c.commentsBody);
    auto st = runIssueView(withArgs(options(true), c.args), t.world);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.message))
        << c.name << ": " << st.error().message();
    // An expected message ending in ": " is only a prefix, with the parser's own words after it.
    // The others must match in full.
    if (!c.message.ends_with(": ")) {
      EXPECT_EQ(st.error().message(), c.message) << c.name;
    }
    // When only the comments fail, the issue has already been printed and stays in the output.
    EXPECT_EQ(t.out.str(), c.out) << c.name;
  }
}

// --json: the issue, and with --comments its comments, as one document; a
// failed comments request prints nothing at all.
TEST(IssueViewCommand, Json) {
  // The part shared by all rows, left open after its last comma so that each row can add
  // "comments" and the closing brace. The user is reduced to the login, and the issue's id is left
  // out.
  const std::string issue =
      R"({"number":112,"title":"Slot table {lost} after restart","state":"open",)"
      R"("body":"Steps:\n1. restart\n2. look\n","user":"ravik","created_at":"2024-03-05T23:30:00+09:00",)"
      R"("html_url":"https://forge.example/ravik/tolva/issues/112",)";
  struct Case {
    bool comments;
    // Unset when the comments are not asked for, which gives "comments":null; an empty reply gives
    // [] instead, so readers can tell "not asked" from "none". In the long row the
    // direction-changing character U+202E must come out as an escape again, and the stamp keeps
    // its milliseconds.
    std::optional<std::pair<int, std::string>> commentsReply;
    std::string out;
    std::string error;
  } cases[] = {
      {false, std::nullopt, issue + R"("comments":null})" + "\n", ""},
      {true, std::pair<int, std::string>{200, "[]"}, issue + R"("comments":[]})" + "\n", ""},
      {true,
       std::pair<int, std::string>{200, R"([{"id":1,"body":"First \u202elook","user":{"login":"agent-1"},)"
                                        R"("created_at":"2024-03-05T23:59:59.999+09:00"},{"id":2}])"},
       issue +
           R"("comments":[{"id":1,"body":"First \u202elook","user":"agent-1","created_at":"2024-03-05T23:59:59.999+09:00"},)"
           R"({"id":2,"body":"","user":"","created_at":"0001-01-01T00:00:00Z"}]})" +
           "\n",
       ""},
      {true, std::pair<int, std::string>{500, "down\n"}, "", "fetching comments: Forgejo returned HTTP 500: down"},
  };
  for (const Case& c : cases) {
    TestWorld t;
    t.http.reply(200, kIssue);
    if (c.commentsReply) t.http.reply(c.commentsReply->first, c.commentsReply->second);
    IssueViewOptions o = withArgs(options(c.comments), {"ravik/tolva", "112"});
    o.json = true;
    auto st = runIssueView(o, t.world);
    // Checked before the result because it matters on failure too: the output must then be empty.
    EXPECT_EQ(t.out.str(), c.out);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(t.http.sent.size(), c.comments ? 2u : 1u);
  }
}

}  // namespace
}  // namespace tolva::forge
