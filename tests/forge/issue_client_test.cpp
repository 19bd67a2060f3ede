#include "forge/issue_client.h"

#include <gtest/gtest.h>

#include "forge_test_world.h"
#include "support/json_reader.h"

namespace tolva::forge {
namespace {

using testing::ScriptedHttpClient;

nlohmann::json doc(const std::string& text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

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
  EXPECT_EQ(issue->htmlURL, "https://forge.example/ravik/tolva/issues/112");

  for (std::string text : {"{}", "null", R"({"user":null,"created_at":null,"body":null})"}) {
    auto empty = decodeIssue(doc(text));
    ASSERT_TRUE(empty.has_value()) << text << ": " << empty.error().message();
    EXPECT_EQ(empty->number, 0);
    EXPECT_EQ(empty->user.login, "");
    EXPECT_TRUE(empty->createdAt.isZero());
  }
}

TEST(DecodeIssue, WrongShapesFail) {
  for (std::string text : {R"({"number":"1"})", R"({"user":"ravik"})", R"({"user":{"login":5}})",
                           R"({"created_at":"yesterday"})", R"({"created_at":1709650200})",
                           R"([{"number":1}])", R"("issue")"}) {
    EXPECT_FALSE(decodeIssue(doc(text)).has_value()) << text;
  }
}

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

  auto none = decodeIssueComments(doc("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  for (std::string text : {"{}", R"([{"id":"1"}])", "[1]", R"([{"created_at":"2024-01-02"}])"}) {
    EXPECT_FALSE(decodeIssueComments(doc(text)).has_value()) << text;
  }
}

TEST(IssueRequests, UrlsHeadersAndErrors) {
  ScriptedHttpClient http;
  http.reply(200, R"({"number":5})");
  http.reply(200, "[]");
  http.reply(200, R"({"number":"5"})");
  http.reply(500, "  boom \n");

  auto issue = getIssue(ForgejoApi::forHost("127.0.0.1:4443", "tk", &http), "o/n", 5);
  ASSERT_TRUE(issue.has_value()) << issue.error().message();
  EXPECT_EQ(issue->number, 5);
  auto comments = getIssueComments(ForgejoApi::forHost("127.0.0.1:4443", "tk", &http), "o/n", 5);
  ASSERT_TRUE(comments.has_value()) << comments.error().message();

  auto badShape = getIssue(ForgejoApi::forHost("h", "tk", &http), "o/n", 5);
  ASSERT_FALSE(badShape.has_value());
  EXPECT_TRUE(badShape.error().message().starts_with("parsing response: "))
      << badShape.error().message();
  auto serverError = getIssueComments(ForgejoApi::forHost("h", "tk", &http), "o/n", 5);
  ASSERT_FALSE(serverError.has_value());
  EXPECT_EQ(serverError.error().message(), "Forgejo returned HTTP 500: boom");

  ASSERT_EQ(http.sent.size(), 4u);
  EXPECT_EQ(http.sent[0].url, "https://127.0.0.1:4443/api/v1/repos/o/n/issues/5");
  EXPECT_EQ(http.sent[1].url, "https://127.0.0.1:4443/api/v1/repos/o/n/issues/5/comments?limit=50");
  for (const auto& req : http.sent) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.headers,
              (HeaderList{{"Authorization", "token tk"}, {"Accept", "application/json"}}));
    EXPECT_EQ(req.body, "");
  }
}

}  // namespace
}  // namespace tolva::forge
