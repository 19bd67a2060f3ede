/*
 * Checks the Forgejo issue calls at two levels: the decoders, which turn parsed JSON into issues
 * and comments, and the requests, which go through a ForgejoClient to a scripted HTTP client.
 * Replies are queued before the calls and handed out in order, and the requests sent are kept for
 * comparison afterwards. Errors fall into three kinds that callers can tell apart by their text:
 * transport errors, non-2xx answers, and bodies that do not parse or have the wrong shape. The
 * scripted client stands alone here, so tests call verify() themselves to show that no queued
 * reply was left over.
 */
#include "forge/issue_client.h"

#include <gtest/gtest.h>

#include "fakes/forge_test_world.h"
#include "support/json_reader.h"

namespace tolva::forge {
namespace {

using testing::ScriptedHttpClient;

// ASSERT_ macros cannot be used in a function that returns a value, so a bad literal records a
// failure and yields JSON null. Null decodes to an empty issue or list, so the calling test
// carries on without touching a missing value.
nlohmann::json doc(const std::string& text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

// Keys match whatever their case ("Number", "STATE"), and unknown ones such as "labels" are
// skipped. The time stamp keeps the offset it was sent with instead of being converted to UTC.
TEST(DecodeIssue, ReadsTheNamedKeysUnderTheReadingRules) {
  auto issue = decodeIssue(doc(R"({
    "Number": 112, "title": "Fix it", "STATE": "open", "body": "text\n",
    "user": {"login": "ravik", "id": 3}, "created_at": "2024-03-05T23:30:00+09:00",
    "html_url": "https://forge.example/ravik/tolva/issues/112", "labels": [1, 2]
  })"));
  ASSERT_TRUE(issue.has_value()) << issue.error().message();
  EXPECT_EQ(issue->number, 112);
  EXPECT_EQ(issue->title, "Fix it");
  EXPECT_EQ(issue->state, "open");
  EXPECT_EQ(issue->body, "text\n");
  EXPECT_EQ(issue->user.login, "ravik");
  EXPECT_EQ(issue->createdAt.rfc3339(), "2024-03-05T23:30:00+09:00");
  EXPECT_EQ(issue->htmlUrl, "https://forge.example/ravik/tolva/issues/112");

  // Missing keys, null members and a null document all count as unset, not as errors: the number
  // is 0, texts are empty and the stamp is zero.
  for (std::string text : {"{}", "null", R"({"user":null,"created_at":null,"body":null})"}) {
    auto empty = decodeIssue(doc(text));
    ASSERT_TRUE(empty.has_value()) << text << ": " << empty.error().message();
    EXPECT_EQ(empty->number, 0);
    EXPECT_EQ(empty->user.login, "");
    EXPECT_TRUE(empty->createdAt.isZero());
  }
}

// A present value of the wrong type is refused rather than converted, unlike a missing or null
// one: "1" is not taken for the number 1, nor 1709650200 for a time stamp.
TEST(DecodeIssue, WrongShapesFail) {
  for (std::string text : {R"({"number":"1"})", R"({"user":"ravik"})", R"({"user":{"login":5}})",
                           R"({"created_at":"yesterday"})", R"({"created_at":1709650200})",
                           R"([{"number":1}])", R"("issue")"}) {
    EXPECT_FALSE(decodeIssue(doc(text)).has_value()) << text;
  }
}

// The order of the reply is kept, here id 2 before id 1, with no sorting by id or time. A null
// element still takes a place in the list as a comment with id 0, which is why the size is 3.
TEST(DecodeIssueComments, ListInServerOrder) {
  auto list = decodeIssueComments(doc(R"([
    {"id": 2, "body": "second?", "user": {"login": "b"}, "created_at": "2024-01-02T03:04:05Z"},
    {"id": 1, "body": "", "user": null},
    null
  ])"));
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, 2);
  EXPECT_EQ((*list)[0].body, "second?");
  EXPECT_EQ((*list)[0].user.login, "b");
  EXPECT_EQ((*list)[0].createdAt.rfc3339(), "2024-01-02T03:04:05Z");
  EXPECT_EQ((*list)[1].id, 1);
  EXPECT_TRUE((*list)[1].createdAt.isZero());
  EXPECT_EQ((*list)[2].id, 0);

  // A null document is an empty list, but an object in its place is an error, as the "{}" below
  // shows.
  auto none = decodeIssueComments(doc("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // One bad element fails the whole list. A date without a time of day, "2024-01-02", is not a
  // valid stamp.
  for (std::string text : {"{}", R"([{"id":"1"}])", "[1]", R"([{"created_at":"2024-01-02"}])"}) {
    EXPECT_FALSE(decodeIssueComments(doc(text)).has_value()) << text;
  }
}

TEST(IssueRequests, UrlsHeadersAndErrors) {
  // The order of these replies must match the order of the calls below: two good answers, then a
  // wrong shape, then a server error.
  ScriptedHttpClient http;
  http.reply(200, R"({"number":5})");
  http.reply(200, "[]");
  http.reply(200, R"({"number":"5"})");
  http.reply(500, "  boom \n");

  auto issue = getIssue(ForgejoClient::forHost("127.0.0.1:4443", "tk", &http, ReplyConvention::kCommand), "o/n", 5);
  ASSERT_TRUE(issue.has_value()) << issue.error().message();
  EXPECT_EQ(issue->number, 5);
  auto comments = getIssueComments(ForgejoClient::forHost("127.0.0.1:4443", "tk", &http, ReplyConvention::kCommand), "o/n", 5);
  ASSERT_TRUE(comments.has_value()) << comments.error().message();

  auto badShape = getIssue(ForgejoClient::forHost("h", "tk", &http, ReplyConvention::kCommand), "o/n", 5);
  ASSERT_FALSE(badShape.has_value());
  // Only the prefix is compared, since the reader's own description of the problem follows it.
  EXPECT_TRUE(badShape.error().message().starts_with("parsing response: "))
      << badShape.error().message();
  auto serverError = getIssueComments(ForgejoClient::forHost("h", "tk", &http, ReplyConvention::kCommand), "o/n", 5);
  ASSERT_FALSE(serverError.has_value());
  EXPECT_EQ(serverError.error().message(), "Forgejo returned HTTP 500: boom");

  // Failed calls were sent too, so all four count. The assertion also guards the indexing below.
  ASSERT_EQ(http.sent.size(), 4u);
  EXPECT_EQ(http.sent[0].url, "https://127.0.0.1:4443/api/v1/repos/o/n/issues/5");
  EXPECT_EQ(http.sent[1].url, "https://127.0.0.1:4443/api/v1/repos/o/n/issues/5/comments");
  for (const auto& req : http.sent) {
    EXPECT_EQ(req.method, "GET");
    // A GET carries no Content-Type because it has no body; postComment adds that header.
    EXPECT_EQ(req.headers,
              (HeaderList{{"Authorization", "token tk"}, {"Accept", "application/json"}}));
    EXPECT_EQ(req.body, "");
  }
  http.verify();
}

// Every status from 200 to 299 counts as success, and 300 is already an error. The error quotes
// the body with white space trimmed at both ends but kept inside, so " \t\r\n  forbidden\n  spaced
// \n\n" becomes "forbidden\n  spaced". An empty body leaves the message ending in "500: ".
TEST(SendForJson, ResultHandling) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {200, R"({"id":1})", ""},
      {201, " {\"id\":1}\n", ""},
      {299, "[]", ""},
      {300, "moved\n", "Forgejo returned HTTP 300: moved"},
      {404, "{\"message\":\"issue not found\"}\n",
       R"(Forgejo returned HTTP 404: {"message":"issue not found"})"},
      {500, "", "Forgejo returned HTTP 500: "},
      {403, " \t\r\n  forbidden\n  spaced \n\n", "Forgejo returned HTTP 403: forbidden\n  spaced"},
  };
  for (const auto& c : cases) {
    ScriptedHttpClient http;
    http.reply(c.status, c.body);
    auto got = ForgejoClient::forHost("h", "t", &http, ReplyConvention::kCommand).fetchJson({"GET", "x"});
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.status << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.status;
      EXPECT_EQ(got.error().message(), c.error);
    }
    http.verify();
  }
}

// A success status is not enough: the body must be exactly one complete document. An empty body, a
// second document after the first and a truncated one all fail, and the parser's error stays
// reachable as the cause.
TEST(SendForJson, BodiesThatAreNotOneJsonDocumentFailParsing) {
  for (std::string body : {"", "<html>created</html>", R"({"id":1} {"id":2})", R"({"id":)"}) {
    ScriptedHttpClient http;
    http.reply(201, body);
    auto got = ForgejoClient::forHost("h", "t", &http, ReplyConvention::kCommand).fetchJson({"GET", "x"});
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_TRUE(got.error().message().starts_with("parsing response: ")) << got.error().message();
    ASSERT_NE(got.error().cause(), nullptr);
    http.verify();
  }
}

// No prefix is added here, because the transport's message already names the method and the URL.
TEST(SendForJson, TransportErrorIsReturnedUnchanged) {
  ScriptedHttpClient http;
  http.failNext(R"(Get "https://h/api/v1/x": Could not resolve host: h)");
  auto got = ForgejoClient::forHost("h", "t", &http, ReplyConvention::kCommand).fetchJson({"GET", "x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(Get "https://h/api/v1/x": Could not resolve host: h)");
  http.verify();
}

TEST(PostComment, SendsTheCommentAndReturnsItsId) {
  ScriptedHttpClient http;
  // The id is 2^53 + 1. Read through a double it would come back as 9007199254740992, so it has to
  // stay an integer all the way.
  http.reply(201, R"({"ID":9007199254740993,"body":"x","user":{"login":"bot"}})");
  auto id = postComment(ForgejoClient::forHost("forge.example:3000", "tk", &http, ReplyConvention::kCommand), "ravik/tolva", 42,
                        "line one\nline two\n");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, 9007199254740993);  // beyond double precision, key in another case
  ASSERT_EQ(http.sent.size(), 1u);
  const HttpRequest& req = http.sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://forge.example:3000/api/v1/repos/ravik/tolva/issues/42/comments");
  EXPECT_EQ(req.headers, (HeaderList{{"Authorization", "token tk"},
                                     {"Content-Type", "application/json"},
                                     {"Accept", "application/json"}}));
  // In this raw literal \n is a backslash and an n: line breaks in the comment must be escaped
  // inside the JSON string.
  EXPECT_EQ(req.body, R"({"body":"line one\nline two\n"})");
  http.verify();
}

// An accepted comment whose answer gives no id still succeeds with id 0, so callers cannot take 0
// for a real id. An id that is present but is not an integer, such as "5" or 1.5, is a parsing
// error.
TEST(PostComment, AnswerShapes) {
  struct Case {
    int status;
    std::string body;
    std::optional<int64_t> id;  // nullopt: an error starting with `error`
    std::string error;
  } cases[] = {
      {201, "{}", 0, ""},
      {201, "null", 0, ""},
      {201, R"({"id":null})", 0, ""},
      {201, R"({"id":"5"})", std::nullopt, "parsing response: "},
      {201, R"({"id":1.5})", std::nullopt, "parsing response: "},
      {201, "[1]", std::nullopt, "parsing response: "},
      {201, "created", std::nullopt, "parsing response: "},
      {422, "{\"message\":\"body is empty\"}\n", std::nullopt,
       R"(Forgejo returned HTTP 422: {"message":"body is empty"})"},
  };
  for (const auto& c : cases) {
    ScriptedHttpClient http;
    http.reply(c.status, c.body);
    auto got = postComment(ForgejoClient::forHost("h", "t", &http, ReplyConvention::kCommand), "o/n", 1, "b");
    // Tests whether an id is expected, not whether it is nonzero: the rows that expect 0 take this
    // branch.
    if (c.id) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
      EXPECT_EQ(*got, *c.id);
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
    http.verify();
  }
}

}  // namespace
}  // namespace tolva::forge
