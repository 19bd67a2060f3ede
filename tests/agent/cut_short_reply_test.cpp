// Relay calls and slot reports against peers whose replies stop short, stall
// or never end: a success status decides at once, an error reply is read as
// far as it goes, and no reply can grow without bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/agent_options.h"
#include "agent/slot_reports.h"
#include "agent_test_world.h"
#include "fakes/cut_short_replies.h"

namespace tolva::agent {
namespace {

using namespace tolva::testing;

TEST(CutShortReplies, RelayCallsDecideByTheStatus) {
  ShortReplyServer relay;
  struct Case {
    CutShortCase reply;
    std::string error;  // of register; deregister fails the same way (empty: both succeed)
  };
  // The endless reply appears twice because the status changes its outcome: on success the body
  // does not matter, while on a 500 it is wanted for the message, so reading runs into the limit
  // of 1048576 bytes (1 MiB) and that becomes the error.
  const Case cases[] = {
      {{.shape = CutShape::kShort, .body = "ok"}, ""},
      {{.shape = CutShape::kStalled, .body = "ok"}, ""},
      {{.shape = CutShape::kEndless}, ""},
      {{.shape = CutShape::kShort, .status = 500, .body = "half"}, "relay returned HTTP 500: half"},
      {{.shape = CutShape::kEndless, .status = 500},
       "Post \"" + relay.url("/register") + "\": reply body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.what());
    relay.reply("/register", c.reply.reply());
    // A new world for each case keeps `t.out` free of the "deregistered: " line of an earlier one.
    testing::TestWorld t;
    RelayFlags f{.relay = relay.baseUrl(), .repo = "ravik/tolva", .issue = 5, .url = "http://127.0.0.1:1/wakeup"};
    auto start = std::chrono::steady_clock::now();
    Status reg = runRegister(f, t.world);
    Status dereg = runDeregister(f, t.world);
    // The limit covers both calls of a case, so waiting too long on a stalled or endless body
    // fails the test even when the results are right.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (c.error.empty()) {
      EXPECT_TRUE(reg) << reg.error().message();
      EXPECT_TRUE(dereg) << dereg.error().message();
      EXPECT_NE(t.out.str().find("deregistered: "), std::string::npos) << t.out.str();
    } else {
      // ASSERT, because error() is read next and needs a failed Status.
      ASSERT_FALSE(reg);
      ASSERT_FALSE(dereg);
      EXPECT_EQ(reg.error().message(), "registering: " + c.error);
      // Only the transport error names the HTTP method, so "Post " (5 characters) is swapped for
      // "Delete "; the "relay returned HTTP 500" text is the same for both calls.
      const std::string deleteError = c.error.starts_with("Post ") ? "Delete " + c.error.substr(5) : c.error;
      EXPECT_EQ(dereg.error().message(), "deregistering: " + deleteError);
    }
  }
}

TEST(CutShortReplies, SlotReportsDecideByTheStatus) {
  ShortReplyServer dispatcher;
  CurlHttpClient http;
  struct Case {
    CutShortCase reply;
    std::string error;  // empty: both reports succeed
  };
  const Case cases[] = {
      {{.shape = CutShape::kShort}, ""},
      {{.shape = CutShape::kEndless}, ""},
      {{.shape = CutShape::kShort, .status = 404, .body = "unknown sl"}, "HTTP 404: unknown sl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.what());
    // Both reports get the same reply, so one expected error serves for the two.
    dispatcher.reply("/slot/free", c.reply.reply());
    dispatcher.reply("/slot/opened-pr", c.reply.reply());
    Status done = notifyDispatcherDone(http, dispatcher.baseUrl(), "tolva-slot-2");
    Status pr = notifyOpenedPr(http, dispatcher.baseUrl(), "tolva-slot-2", 17);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().message();
      EXPECT_TRUE(pr) << pr.error().message();
    } else {
      ASSERT_FALSE(done);
      ASSERT_FALSE(pr);
      EXPECT_EQ(done.error().message(), c.error);
      EXPECT_EQ(pr.error().message(), c.error);
    }
  }
  // The server lives across the loop and its record adds up: one request per case shows that no
  // report was skipped or sent again, even after a cut-off reply.
  EXPECT_EQ(dispatcher.requestsTo("/slot/free").size(), std::size(cases));
  // Compared as exact text, so key order, spacing and the pull request being a number, not a
  // string, all count.
  EXPECT_EQ(dispatcher.requestsTo("/slot/opened-pr").back().body, R"({"pr":17,"slot":"tolva-slot-2"})");
}

}  // namespace
}  // namespace tolva::agent
