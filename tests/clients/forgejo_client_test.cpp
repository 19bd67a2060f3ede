/*
 * Checks ForgejoClient, whose ReplyConvention decides the headers, the first failing status and
 * the error text. Requests are first inspected through request() without sending anything.
 * Statuses then go through send(), with a fresh scripted client for each convention. The kCi tests
 * at the end use get(), which also decodes the reply as JSON, against a client that answers by
 * URL. Failures of status, decoding and transport all come back through the same kind of result,
 * so the tests tell them apart by message.
 */
#include "clients/forgejo_client.h"

#include <gtest/gtest.h>

#include <map>

#include "fakes/fake_world.h"

namespace tolva {
namespace {

using testing::RoutedHttpClient;
using testing::ScriptedHttpClient;

TEST(ForgejoClient, UrlsAndHeaders) {
  // No client is needed, since url() and request() do not send anything.
  const ForgejoClient api = ForgejoClient::forHost("127.0.0.1:8443", "s3cret", nullptr, ReplyConvention::kCommand);
  EXPECT_EQ(api.url("repos/a/b/issues/3?limit=50"),
            "https://127.0.0.1:8443/api/v1/repos/a/b/issues/3?limit=50");

  HttpRequest get = api.request({"GET", "x"});
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, "https://127.0.0.1:8443/api/v1/x");
  EXPECT_EQ(get.headers,
            (HeaderList{{"Authorization", "token s3cret"}, {"Accept", "application/json"}}));
  EXPECT_EQ(get.body, "");
  EXPECT_FALSE(get.timeout.has_value());
  EXPECT_EQ(get.skipBodyBelow, 0);

  HttpRequest post = api.request({"POST", "y", R"({"ref":"main"})"});
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "https://127.0.0.1:8443/api/v1/y");
  EXPECT_EQ(post.headers, (HeaderList{{"Authorization", "token s3cret"},
                                      {"Content-Type", "application/json"},
                                      {"Accept", "application/json"}}));
  EXPECT_EQ(post.body, R"({"ref":"main"})");
  EXPECT_FALSE(post.timeout.has_value());

  // The acknowledgements' habits: a base URL of its own, no Accept, the
  // content type first, a time-out; a status-only call leaves a success's
  // body unread.
  const ForgejoClient other("http://forge.test:3000", "t", nullptr, ReplyConvention::kAcknowledgement);
  ForgejoCall call{"POST", "repos/o/n/issues/1/comments", "{}"};
  call.timeout = std::chrono::milliseconds(10000);
  // The caller wants only the status, yet a failing reply's body is still needed for the error
  // text. The limit for skipping is therefore the first failing status of the convention: 300
  // here, and 400 for the kCi call below.
  call.statusOnly = true;
  HttpRequest req = other.request(call);
  EXPECT_EQ(req.url, "http://forge.test:3000/api/v1/repos/o/n/issues/1/comments");
  EXPECT_EQ(req.headers,
            (HeaderList{{"Content-Type", "application/json"}, {"Authorization", "token t"}}));
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(req.skipBodyBelow, 300);
  EXPECT_EQ(other.request({"GET", "x"}).headers, (HeaderList{{"Authorization", "token t"}}));
  // A call may follow another family than its client's.
  ForgejoCall ci{"POST", "x", "{}"};
  // The convention set on the call overrides that of the client in full: Accept is back,
  // Authorization comes first again, and the limit for unread bodies moves from 300 to 400.
  ci.convention = ReplyConvention::kCi;
  ci.statusOnly = true;
  EXPECT_EQ(other.request(ci).headers, (HeaderList{{"Authorization", "token t"},
                                                   {"Content-Type", "application/json"},
                                                   {"Accept", "application/json"}}));
  EXPECT_EQ(other.request(ci).skipBodyBelow, 400);

  // The expected text is a raw string, so its \n is a backslash and an n: the newline must arrive
  // escaped inside the JSON.
  EXPECT_EQ(singleKeyObject("body", "a <b> & \"c\"\n"),
            R"({"body":"a \u003cb\u003e \u0026 \"c\"\n"})");
}

TEST(ForgejoClient, FailingStatusesFollowTheConventions) {
  // 299/300 and 399/400 straddle the two limits in use, and 999 is a status outside the standard
  // classes.
  for (int status : {200, 299, 300, 399, 400, 404, 500, 999}) {
    std::map<ReplyConvention, Result<HttpResponse>> got;
    for (ReplyConvention c : {ReplyConvention::kCommand, ReplyConvention::kCi, ReplyConvention::kAcknowledgement,
                              ReplyConvention::kLookup, ReplyConvention::kInspect}) {
      // Each convention gets its own client and its own answer, so one send cannot use up or
      // disturb the reply meant for another.
      ScriptedHttpClient http;
      http.reply(status, " body\n");
      got.emplace(c, ForgejoClient::forHost("h", "t", &http, c).send({"GET", "x"}));
    }
    const std::string forgejo = "Forgejo returned HTTP " + std::to_string(status) + ": body";
    // These three share the limit of 300 and the same error text, with the body trimmed.
    for (ReplyConvention c : {ReplyConvention::kCommand, ReplyConvention::kAcknowledgement, ReplyConvention::kLookup}) {
      EXPECT_EQ(got.at(c).has_value(), status < 300) << status;
      if (!got.at(c)) {
        EXPECT_EQ(got.at(c).error().message(), forgejo);
      }
    }
    const auto& ci = got.at(ReplyConvention::kCi);
    EXPECT_EQ(ci.has_value(), status < 400) << status;
    if (ci) {
      EXPECT_EQ(ci->body, " body\n");
    } else {
      // The body is left as received. Its leading space follows the one after the colon, hence the
      // two spaces, and the newline stays at the end.
      EXPECT_EQ(ci.error().message(), "HTTP " + std::to_string(status) + ":  body\n");
    }
    // kInspect returns even 500 and 999 as a success, so a caller using it has to look at the
    // status itself.
    ASSERT_TRUE(got.at(ReplyConvention::kInspect).has_value()) << status;
    EXPECT_EQ(got.at(ReplyConvention::kInspect)->status, status);
  }
}

TEST(ForgejoClientCi, Url) {
  const ForgejoClient c = ForgejoClient::forHost("127.0.0.1:8443", "t", nullptr, ReplyConvention::kCi);
  // Paths may be written with or without a leading slash and give the same URL.
  EXPECT_EQ(c.url("/repos/o/r/x?a=1"), "https://127.0.0.1:8443/api/v1/repos/o/r/x?a=1");
  EXPECT_EQ(c.url("repos/o/r/x"), "https://127.0.0.1:8443/api/v1/repos/o/r/x");
  EXPECT_EQ(c.url("//x"), "https://127.0.0.1:8443/api/v1//x");  // one slash only
}

TEST(ForgejoClientCi, GetSendsTokenAndAccept) {
  RoutedHttpClient http;
  const std::string url = "https://forge.test/api/v1/repos/o/r/pulls/1";
  // The answer is tied to this exact URL, so a wrongly built address would not be given it.
  http.reply(url, 200, "{}");
  const ForgejoClient c = ForgejoClient::forHost("forge.test", "s3cret", &http, ReplyConvention::kCi);
  ASSERT_TRUE(c.get("/repos/o/r/pulls/1").has_value());
  // Fatal, because the lines below index the first recorded request.
  ASSERT_EQ(http.sent.size(), 1u);
  EXPECT_EQ(http.sent[0].method, "GET");
  EXPECT_EQ(http.sent[0].url, url);
  EXPECT_EQ(http.sent[0].headers,
            (HeaderList{{"Authorization", "token s3cret"}, {"Accept", "application/json"}}));
}

TEST(ForgejoClientCi, GetResultHandling) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Holds the exact message, so the untrimmed bodies matter: the two spaces that open the 404
    // body follow the one after the colon, and "HTTP 500: " ends in a space because nothing comes
    // after it.
    std::optional<std::string> error;  // nullopt: success
    // Compared only when no error is expected. The JSON text null is a success with a null value,
    // while an empty body is the error "EOF". Decoding stops after the first value, so {"a":1} is
    // returned and the junk behind it does no harm.
    nlohmann::json value = nullptr;
  } cases[] = {
      {"404 keeps the body untrimmed", 404, "  {\"message\":\"not found\"}\n",
       "HTTP 404:   {\"message\":\"not found\"}\n"},
      {"500 with empty body", 500, "", "HTTP 500: "},
      {"400 is the first failing status", 400, "bad", "HTTP 400: bad"},
      {"399 succeeds", 399, "[1]", std::nullopt, nlohmann::json::array({1})},
      {"first JSON value only", 200, "{\"a\":1} {\"b\":2} junk", std::nullopt,
       nlohmann::json{{"a", 1}}},
      {"null", 200, "null", std::nullopt, nullptr},
      {"empty body", 200, "", "EOF"},
  };
  for (const auto& c : cases) {
    // A new client per case keeps the answers apart, as all cases use the same URL.
    RoutedHttpClient http;
    http.reply("https://forge.test/api/v1/x", c.status, c.body);
    const ForgejoClient client = ForgejoClient::forHost("forge.test", "t", &http, ReplyConvention::kCi);
    auto got = client.get("x");
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.value) << c.name;
    }
  }
  // A body that is not JSON at all fails with the decoder's error.
  RoutedHttpClient http;
  http.reply("https://forge.test/api/v1/x", 200, "<html>");
  const ForgejoClient client = ForgejoClient::forHost("forge.test", "t", &http, ReplyConvention::kCi);
  auto got = client.get("x");
  ASSERT_FALSE(got.has_value());
  // Only a fragment is compared, so the rest of the decoder's wording may change without breaking
  // the test.
  EXPECT_NE(got.error().message().find("invalid character"), std::string::npos)
      << got.error().message();
}

TEST(ForgejoClientCi, TransportErrorPassesUnchanged) {
  RoutedHttpClient http;
  // The text already names the method and the URL, so the client must pass it on without a prefix
  // of its own.
  http.failOn("https://forge.test/api/v1/x", "Get \"https://forge.test/api/v1/x\": refused");
  const ForgejoClient client = ForgejoClient::forHost("forge.test", "t", &http, ReplyConvention::kCi);
  auto got = client.get("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Get \"https://forge.test/api/v1/x\": refused");
}

}  // namespace
}  // namespace tolva
