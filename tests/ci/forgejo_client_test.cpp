/*
 * Checks how ForgejoClient turns a path into a URL, which headers it sends and how a reply becomes
 * JSON or an error. The requests go to a RoutedHttpClient, which answers by exact URL and records
 * what was sent. Failing statuses and undecodable bodies become errors of the client's own, while
 * a transport error comes through as it was.
 */
#include "ci/forgejo_client.h"

#include <gtest/gtest.h>

#include "ci/ci_test_world.h"

namespace tolva::ci {
namespace {

using testing::RoutedHttpClient;

// One leading slash of the path is dropped, since the base already ends in one; the query stays as
// given.
TEST(ForgejoClient, Url) {
  ForgejoClient c{"127.0.0.1:8443", "o/r", "t", nullptr};
  EXPECT_EQ(c.url("/repos/o/r/x?a=1"), "https://127.0.0.1:8443/api/v1/repos/o/r/x?a=1");
  EXPECT_EQ(c.url("repos/o/r/x"), "https://127.0.0.1:8443/api/v1/repos/o/r/x");
  EXPECT_EQ(c.url("//x"), "https://127.0.0.1:8443/api/v1//x");  // one slash only
}

TEST(ForgejoClient, GetSendsTokenAndAccept) {
  RoutedHttpClient http;
  const std::string url = "https://forge.test/api/v1/repos/o/r/pulls/1";
  http.reply(url, 200, "{}");
  ForgejoClient c{"forge.test", "o/r", "s3cret", &http};
  ASSERT_TRUE(c.get("/repos/o/r/pulls/1").has_value());
  // Must be an ASSERT: the lines below index sent[0].
  ASSERT_EQ(http.sent.size(), 1u);
  EXPECT_EQ(http.sent[0].method, "GET");
  EXPECT_EQ(http.sent[0].url, url);
  EXPECT_EQ(http.sent[0].headers,
            (HeaderList{{"Authorization", "token s3cret"}, {"Accept", "application/json"}}));
}

// The status decides first: from 400 on, the body goes into the message byte for byte and is not
// parsed. Below that the first JSON value is the result, and whatever follows it is ignored.
TEST(ForgejoClient, GetResultHandling) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> error;  // nullopt: success
    // Compared only on success, so failing rows leave it out. The row that expects [1] uses
    // json::array, while {{"a", 1}}, a list of string-keyed pairs, makes an object.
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
    RoutedHttpClient http;
    http.reply("https://forge.test/api/v1/x", c.status, c.body);
    ForgejoClient client{"forge.test", "o/r", "t", &http};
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
  ForgejoClient client{"forge.test", "o/r", "t", &http};
  auto got = client.get("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("invalid character"), std::string::npos)
      << got.error().message();
}

// No "HTTP ..." prefix is added, as there was no status to report.
TEST(ForgejoClient, TransportErrorPassesUnchanged) {
  RoutedHttpClient http;
  http.failOn("https://forge.test/api/v1/x", "Get \"https://forge.test/api/v1/x\": refused");
  ForgejoClient client{"forge.test", "o/r", "t", &http};
  auto got = client.get("x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Get \"https://forge.test/api/v1/x\": refused");
}

}  // namespace
}  // namespace tolva::ci
