/*
 * Checks the layer that turns a short call description into a full Forgejo HTTP request and turns
 * the answer into JSON, an id or an error. A ForgejoApi holds the base URL, token, client and
 * conventions; request() only builds, send() also transmits and judges the status, and
 * sendForJson() and postComment() add parsing on top. The scripted client takes the network's
 * place: a test queues a reply first, makes the call, then inspects the result and what was sent.
 */
#include "forge/forgejo_request.h"

#include <gtest/gtest.h>

#include "forge_test_world.h"

namespace tolva::forge {
namespace {

using testing::ScriptedHttpClient;

TEST(ForgejoApi, UrlsAndHeaders) {
  // No client is needed here, because request() builds the message without sending it.
  const ForgejoApi api = ForgejoApi::forHost("127.0.0.1:8443", "s3cret", nullptr);
  EXPECT_EQ(api.url("repos/a/b/issues/3?limit=50"),
            "https://127.0.0.1:8443/api/v1/repos/a/b/issues/3?limit=50");

  HttpRequest get = api.request({"GET", "x"});
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://127.0.0.1:8443/api/v1/x");
  // The lists are compared with their order, so the sequence of headers is part of what is
  // checked.
  EXPECT_EQ(get.headers,
            (HeaderList{{"Authorization", "token s3cret"}, {"Accept", "application/json"}}));
  EXPECT_EQ(get.body, "");
  EXPECT_FALSE(get.timeout.has_value());
  // Zero means no status has its body skipped, and an absent time-out leaves that choice to the
  // client.
  EXPECT_EQ(get.skipBodyBelow, 0);

  // The third member is the body; giving one is what brings in the Content-Type header, between
  // the other two.
  HttpRequest post = api.request({"POST", "y", R"({"ref":"main"})"});
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "https://127.0.0.1:8443/api/v1/y");
  EXPECT_EQ(post.headers, (HeaderList{{"Authorization", "token s3cret"},
                                      {"Content-Type", "application/json"},
                                      {"Accept", "application/json"}}));
  EXPECT_EQ(post.body, R"({"ref":"main"})");
  EXPECT_FALSE(post.timeout.has_value());

  // Another caller's habits: a base URL of its own, no Accept, the content
  // type first, a time-out and a body left unread below a status.
  const ForgejoApi other("http://forge.test:3000", "t", nullptr,
                         ForgejoConventions{false, true, 300, &forgejoStatusError});
  // In the conventions above, the first flag turns Accept on, the second puts the content type
  // ahead of the authorization, and 300 is the lowest status treated as a failure.
  ForgejoCall call{"POST", "repos/o/n/issues/1/comments", "{}"};
  call.timeout = std::chrono::milliseconds(10000);
  call.skipBodyBelow = 400;
  HttpRequest req = other.request(call);
  EXPECT_EQ(req.url, "http://forge.test:3000/api/v1/repos/o/n/issues/1/comments");
  EXPECT_EQ(req.headers,
            (HeaderList{{"Content-Type", "application/json"}, {"Authorization", "token t"}}));
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(req.skipBodyBelow, 400);
  // Without a body the content type disappears under these conventions too, and with Accept off
  // the token is all that remains.
  EXPECT_EQ(other.request({"GET", "x"}).headers, (HeaderList{{"Authorization", "token t"}}));

  EXPECT_EQ(singleKeyObject("body", "a <b> & \"c\"\n"),
            R"({"body":"a \u003cb\u003e \u0026 \"c\"\n"})");
}

TEST(ForgejoApi, FailingStatusesFollowTheConventions) {
  // Ignores the body on purpose, so its message cannot be mistaken for that of the default error
  // function.
  auto plain = [](const HttpResponse& r) { return Error("status " + std::to_string(r.status)); };
  const ForgejoConventions from400{true, false, 400, plain};
  // The values sit on both sides of each limit: 299 and 300 for the default, 399 and 400 for the
  // custom one. At 300 and 399 the two must therefore disagree.
  for (int status : {200, 299, 300, 399, 400, 404, 500}) {
    ScriptedHttpClient http;
    http.reply(status, " body\n");
    ScriptedHttpClient http400;
    http400.reply(status, " body\n");
    auto commands = ForgejoApi::forHost("h", "t", &http).send({"GET", "x"});
    auto custom = ForgejoApi("https://h", "t", &http400, from400).send({"GET", "x"});
    EXPECT_EQ(commands.has_value(), status < 300) << status;
    EXPECT_EQ(custom.has_value(), status < 400) << status;
    if (!commands) {
      EXPECT_EQ(commands.error().message(),
                "Forgejo returned HTTP " + std::to_string(status) + ": body");
    }
    if (custom) {
      // On success the body arrives untouched; trimming " body\n" to "body" happens only for the
      // default error message.
      EXPECT_EQ(custom->body, " body\n");
    } else {
      EXPECT_EQ(custom.error().message(), "status " + std::to_string(status));
    }
  }
}

// Any 2xx status counts as success. For the rest the body is trimmed at both ends only, so the 403
// case keeps its inner line break and indentation, and an empty body leaves the message ending in
// a colon and a space.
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
    auto got = sendForJson(ForgejoApi::forHost("h", "t", &http), {"GET", "x"});
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(got.has_value()) << c.status << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.status;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Covers an empty body, a body that is not JSON, a second document after a complete one, and a
// document cut short. All arrive with a success status, so the parser has to catch them.
TEST(SendForJson, BodiesThatAreNotOneJsonDocumentFailParsing) {
  for (std::string body : {"", "<html>created</html>", R"({"id":1} {"id":2})", R"({"id":)"}) {
    ScriptedHttpClient http;
    http.reply(201, body);
    auto got = sendForJson(ForgejoApi::forHost("h", "t", &http), {"GET", "x"});
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_TRUE(got.error().message().starts_with("parsing response: ")) << got.error().message();
    // The parser's error stays attached as the cause beneath the added prefix.
    ASSERT_NE(got.error().cause(), nullptr);
  }
}

// No response exists in this case, so neither the status text nor the parsing prefix may be added.
TEST(SendForJson, TransportErrorIsReturnedUnchanged) {
  ScriptedHttpClient http;
  http.failNext(R"(Get "https://h/api/v1/x": Could not resolve host: h)");
  auto got = sendForJson(ForgejoApi::forHost("h", "t", &http), {"GET", "x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(Get "https://h/api/v1/x": Could not resolve host: h)");
}

TEST(postComment, SendsTheCommentAndReturnsItsId) {
  ScriptedHttpClient http;
  // The id is 2^53 + 1. Passing through a double would round it to 9007199254740992, so the exact
  // match shows it is read as an integer.
  http.reply(201, R"({"ID":9007199254740993,"body":"x","user":{"login":"bot"}})");
  auto id = postComment(ForgejoApi::forHost("forge.example:3000", "tk", &http), "ravik/tolva", 42,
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
  EXPECT_EQ(req.body, R"({"body":"line one\nline two\n"})");
}

// A missing or null id, or a null document, gives 0 and is no error. An id of the wrong type, such
// as "5" or 1.5, is refused instead of being converted.
TEST(postComment, AnswerShapes) {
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
    auto got = postComment(ForgejoApi::forHost("h", "t", &http), "o/n", 1, "b");
    // Tests whether an id is expected, not its value: the expected id 0 still takes the success
    // branch.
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
