/*
 * Checks how ForgejoApi turns a ForgejoCall into an HTTP request and which reply statuses it
 * returns as errors. The first test reads the outcome of request() directly and needs no HTTP
 * client. The second goes through send() with a scripted client that holds one prepared answer.
 * What differs between callers, such as headers, the first failing status and the error text,
 * comes in through ForgejoConventions. The last test turns to the scripted client itself, because
 * the others rely on its verify step.
 */
#include "clients/forgejo_api.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fakes/fake_world.h"

namespace tolva {
namespace {

using testing::ScriptedHttpClient;

TEST(ForgejoApi, UrlsAndHeaders) {
  // The null client is enough here, as url() and request() only build values. forHost supplies the
  // https scheme, while the constructor used further down takes a complete base URL.
  const ForgejoApi api = ForgejoApi::forHost("127.0.0.1:8443", "s3cret", nullptr);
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

  // The body brings the Content-Type header with it; the GET above has none and sends no such
  // header.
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
                         ForgejoConventions{.acceptJson = false, .contentTypeFirst = true, .firstFailingStatus = 300,
                                            .statusError = &forgejoStatusError});
  // The time-out and the body limit belong to the single call and reach the request unchanged.
  ForgejoCall call{"POST", "repos/o/n/issues/1/comments", "{}"};
  call.timeout = std::chrono::milliseconds(10000);
  call.skipBodyBelow = 400;
  HttpRequest req = other.request(call);
  EXPECT_EQ(req.url, "http://forge.test:3000/api/v1/repos/o/n/issues/1/comments");
  EXPECT_EQ(req.headers,
            (HeaderList{{"Content-Type", "application/json"}, {"Authorization", "token t"}}));
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(req.skipBodyBelow, 400);
  EXPECT_EQ(other.request({"GET", "x"}).headers, (HeaderList{{"Authorization", "token t"}}));

  EXPECT_EQ(singleKeyObject("body", "a <b> & \"c\"\n"),
            R"({"body":"a \u003cb\u003e \u0026 \"c\"\n"})");
}

TEST(ForgejoApi, FailingStatusesFollowTheConventions) {
  auto plain = [](const HttpResponse& r) { return Error("status " + std::to_string(r.status)); };
  // In order: send Accept, keep Authorization first, fail from 400 on, and build errors with the
  // lambda above.
  const ForgejoConventions from400{true, false, 400, plain};
  // The statuses sit on both sides of the two limits. 300 and 399 tell them apart: an error for
  // forHost, a success for the custom conventions.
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
      // A successful body keeps its spaces and newline, whereas the default error text above shows
      // it trimmed.
      EXPECT_EQ(custom->body, " body\n");
    } else {
      EXPECT_EQ(custom.error().message(), "status " + std::to_string(status));
    }
    http.verify();
    http400.verify();
  }
}

// The scripted client's verify step catches a request that was never made.
TEST(ScriptedHttpClient, VerifyFailsForAnAnswerNoRequestTook) {
  // Passes only if the block produces exactly one non-fatal failure containing this text. Two
  // answers are queued and one request is made, so the second, counted from 1, is left over.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedHttpClient http;
        http.reply(200, "{}");
        http.reply(404, "gone");
        (void)ForgejoApi::forHost("h", "t", &http).send({"GET", "x"});
        http.verify();
      },
      "scripted answer 2 was never requested (HTTP 404 gone); requests made: 1");
}

}  // namespace
}  // namespace tolva
