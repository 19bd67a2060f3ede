#include "forge/forgejo_request.h"

#include <gtest/gtest.h>

#include "forge_test_world.h"

namespace tolva::forge {
namespace {

using testing::ScriptedHttpClient;

TEST(ForgejoRequest, UrlsAndHeaders) {
  EXPECT_EQ(forgejoBaseURL("forge.example"), "https://forge.example/api/v1");
  EXPECT_EQ(forgejoURL("127.0.0.1:8443", "repos/a/b/issues/3?limit=50"),
            "https://127.0.0.1:8443/api/v1/repos/a/b/issues/3?limit=50");

  HttpRequest get = newGetRequest("https://h/api/v1/x", "s3cret");
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://h/api/v1/x");
  EXPECT_EQ(get.headers,
            (HeaderList{{"Authorization", "token s3cret"}, {"Accept", "application/json"}}));
  EXPECT_EQ(get.body, "");
  EXPECT_FALSE(get.timeout.has_value());

  HttpRequest post = newPostRequest("https://h/api/v1/y", "s3cret", R"({"ref":"main"})");
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "https://h/api/v1/y");
  EXPECT_EQ(post.headers, (HeaderList{{"Authorization", "token s3cret"},
                                      {"Content-Type", "application/json"},
                                      {"Accept", "application/json"}}));
  EXPECT_EQ(post.body, R"({"ref":"main"})");
  EXPECT_FALSE(post.timeout.has_value());

  EXPECT_EQ(singleKeyObject("body", "a <b> & \"c\"\n"),
            R"({"body":"a \u003cb\u003e \u0026 \"c\"\n"})");
}

TEST(SendForgejoRequest, ResultHandling) {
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
    auto got = sendForgejoRequest(http, newGetRequest("https://h/api/v1/x", "t"));
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.status << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.status;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(SendForgejoRequest, BodiesThatAreNotOneJsonDocumentFailParsing) {
  for (std::string body : {"", "<html>created</html>", R"({"id":1} {"id":2})", R"({"id":)"}) {
    ScriptedHttpClient http;
    http.reply(201, body);
    auto got = sendForgejoRequest(http, newGetRequest("https://h/api/v1/x", "t"));
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_TRUE(got.error().message().starts_with("parsing response: ")) << got.error().message();
    ASSERT_NE(got.error().cause(), nullptr);
  }
}

TEST(SendForgejoRequest, TransportErrorIsReturnedUnchanged) {
  ScriptedHttpClient http;
  http.failNext(R"(Get "https://h/api/v1/x": Could not resolve host: h)");
  auto got = sendForgejoRequest(http, newGetRequest("https://h/api/v1/x", "t"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(Get "https://h/api/v1/x": Could not resolve host: h)");
}

TEST(PostComment, SendsTheCommentAndReturnsItsId) {
  ScriptedHttpClient http;
  http.reply(201, R"({"ID":9007199254740993,"body":"x","user":{"login":"bot"}})");
  auto id =
      postComment(http, "forge.example:3000", "ravik/tolva", 42, "line one\nline two\n", "tk");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, 9007199254740993);  // beyond double precision, key in another case
  ASSERT_EQ(http.sent.size(), 1u);
  const HttpRequest& req = http.sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://forge.example:3000/api/v1/repos/ravik/tolva/issues/42/comments");
  EXPECT_EQ(req.headers, (HeaderList{{"Authorization", "token tk"},
                                     {"Content-Type", "application/json"},
                                     {"Accept", "application/json"}}));
  EXPECT_EQ(req.body, R"({"body":"line one\nline two\n"})");
}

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
    auto got = postComment(http, "h", "o/n", 1, "b", "t");
    if (c.id) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
      EXPECT_EQ(*got, *c.id);
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace tolva::forge
