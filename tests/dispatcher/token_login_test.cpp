/*
 * Checks how the login behind a Forgejo token is learned: on first need, with one GET
 * /api/v1/user, then kept. The first test plays a series of replies against a clock it moves by
 * hand, and counts requests and log lines after each step. A failed attempt blocks the next for 30
 * seconds; a success ends the asking for good. The second test calls from eight threads at once
 * and expects a single request.
 */
#include "dispatcher/token_login.h"

#include <gtest/gtest.h>

#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

TEST(ForgejoTokenLogin, AsksOnceWhenNeededAndKeepsTheAnswer) {
  RecordingServer forgejo;
  CurlHttpClient http;
  CapturedLog log;
  const ForgejoClient api(forgejo.baseUrl(), "tok", &http, ReplyConvention::kLookup);
  // The login object reads this variable through the lambda, so adding to it moves time on without
  // sleeping.
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  ForgejoTokenLogin login(api, log.logger(), [&] { return now; }, std::chrono::seconds(30));
  EXPECT_TRUE(forgejo.requests().empty());  // nothing asked before it is needed

  // The steps build on each other. Added up, the clock stands at 0, 10, 35, 66 and 97 seconds: 10
  // is within 30 seconds of the first attempt and sends nothing, the others each send one request.
  struct Step {
    CannedReply reply;
    std::chrono::seconds later;
    std::optional<std::string> want;
    size_t requests;  // in all, after the step
    std::string log;  // the step's line, if any
  } steps[] = {
      {{403, "token does not have at least one of required scope(s): [read:user]"}, {}, std::nullopt, 1,
       "dispatcher: could not learn the token's login: Forgejo returned HTTP 403: token does not have "
       "at least one of required scope(s): [read:user]"},
      {{200, R"({"login":"ravik"})"}, std::chrono::seconds(10), std::nullopt, 1, ""},  // too soon to ask again
      {{200, "<html>"}, std::chrono::seconds(25), std::nullopt, 2, ""},
      {{200, R"({"id":1})"}, std::chrono::seconds(31), std::nullopt, 3,
       "dispatcher: could not learn the token's login: the reply names no login"},
      {{200, R"({"id":1,"login":"ravik"})"}, std::chrono::seconds(31), "ravik", 4,
       "dispatcher: the token's login is \"ravik\""},
      {{500, "down"}, std::chrono::seconds(3600), "ravik", 4, ""},  // kept once known
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reply.body);
    forgejo.reply("GET", "/api/v1/user", s.reply);
    now += s.later;
    const size_t logged = log.lines().size();
    EXPECT_EQ(login.login(), s.want);
    EXPECT_EQ(forgejo.requests().size(), s.requests);
    auto lines = log.lines();
    if (!s.log.empty()) {
      ASSERT_EQ(lines.size(), logged + 1);
      EXPECT_EQ(lines.back(), s.log);
    } else if (s.requests == 2) {
      // Only the "<html>" step has a total of 2. Its message ends in the JSON parser's own words,
      // so just the beginning is compared.
      ASSERT_EQ(lines.size(), logged + 1);
      EXPECT_TRUE(lines.back().starts_with("dispatcher: could not learn the token's login: reading the reply: "))
          << lines.back();
    } else {
      EXPECT_EQ(lines.size(), logged);
    }
  }
  const RecordedRequest first = forgejo.requests().front();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/api/v1/user");
  EXPECT_EQ(first.header("Authorization"), "token tok");
  EXPECT_EQ(first.header("Accept"), "application/json");
}

TEST(ForgejoTokenLogin, ConcurrentNeedsShareOneRequest) {
  RecordingServer forgejo;
  // The 200 ms delay keeps the first request open while the other threads arrive and have to wait
  // for its answer.
  forgejo.reply("GET", "/api/v1/user", CannedReply{200, R"({"login":"ravik"})", {}, std::chrono::milliseconds(200)});
  CurlHttpClient http;
  CapturedLog log;
  const ForgejoClient api(forgejo.baseUrl(), "tok", &http, ReplyConvention::kLookup);
  ForgejoTokenLogin login(api, log.logger());
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> got(8);
  // The vector has its full size beforehand and each thread writes only its own element, so no
  // lock is needed.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = login.login(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "ravik");
  EXPECT_EQ(forgejo.requests().size(), 1u);
}

}  // namespace
}  // namespace tolva::dispatcher::testing
