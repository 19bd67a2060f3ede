/*
 * Checks the two reports that a slot sends to the dispatcher, free and opened PR, and the choice
 * of the name they carry. The reports go over real HTTP to a recording server, so the tests see
 * the exact path, body and header. Failures are of two kinds, an HTTP refusal and a failed
 * connection, and the two functions word the second differently.
 */
#include "agent/slot_reports.h"

#include <gtest/gtest.h>

#include "agent_test_world.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"

namespace tolva::agent {
namespace {

using tolva::testing::RecordingServer;

TEST(NotifyDispatcherDone, PostsTheSlotName) {
  RecordingServer dispatcher;
  CurlHttpClient http;
  ASSERT_TRUE(notifyDispatcherDone(http, dispatcher.baseUrl(), "tolva-slot-2"));
  auto reqs = dispatcher.requestsTo("/slot/free");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"slot":"tolva-slot-2"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST(NotifyDispatcherDone, JoinsTheUrlPlainlyAndEscapesTheName) {
  RecordingServer dispatcher;
  CurlHttpClient http;
  // A trailing slash is kept: the path becomes "//slot/free".
  ASSERT_TRUE(notifyDispatcherDone(http, dispatcher.baseUrl() + "/", "a<b>&\"c"));
  auto reqs = dispatcher.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "//slot/free");
  EXPECT_EQ(reqs[0].body, R"({"slot":"a\u003cb\u003e\u0026\"c"})");
}

TEST(SlotReports, StatusAndTransportFailures) {
  RecordingServer dispatcher;
  dispatcher.reply("/slot/free", {404, "unknown slot\n"});
  dispatcher.reply("/slot/opened-pr", {400, "slot and pr are required\n"});
  CurlHttpClient http;

  Status done = notifyDispatcherDone(http, dispatcher.baseUrl(), "tolva-slot-9");
  ASSERT_FALSE(done);
  // No prefix is added at this level; runDone puts "notifying dispatcher: " in front of whatever
  // this function returns.
  EXPECT_EQ(done.error().message(), "HTTP 404: unknown slot\n");

  Status pr = notifyOpenedPr(http, dispatcher.baseUrl(), "tolva-slot-9", 7);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().message(), "HTTP 400: slot and pr are required\n");

  // Nothing listens on a port held bound.
  std::string closed = "http://127.0.0.1:" + std::to_string(tolva::testing::refusingPort());
  Status doneDown = notifyDispatcherDone(http, closed, "s");
  ASSERT_FALSE(doneDown);
  EXPECT_TRUE(doneDown.error().message().starts_with("Post \"" + closed + "/slot/free\": "))
      << doneDown.error().message();
  // Unlike the function above, this one adds the prefix to a failed connection itself, while its
  // HTTP refusal stays bare. A caller that added it again would double it.
  Status prDown = notifyOpenedPr(http, closed, "s", 3);
  ASSERT_FALSE(prDown);
  EXPECT_TRUE(prDown.error().message().starts_with("notifying dispatcher: Post \"" + closed +
                                                   "/slot/opened-pr\": "))
      << prDown.error().message();
}

TEST(ReportingSlot, FlagFirstThenWorkingDirectory) {
  testing::TestWorld t;
  t.cwd = "/w/tolva-slot-3/sub";
  // The flag wins although the directory belongs to tolva-slot-3, and its value is returned
  // without being matched against the slot pattern.
  EXPECT_EQ(reportingSlot("custom", t.world).value(), "custom");
  EXPECT_EQ(reportingSlot("", t.world).value(), "tolva-slot-3");
  // The directory is read on each call, so changing it between calls is enough.
  t.cwd = "/w/elsewhere";
  Result<std::string> none = reportingSlot("", t.world);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "--slot not set and could not auto-detect from path: not inside a tolva-slot-N worktree "
            "(current path: /w/elsewhere)");
}

}  // namespace
}  // namespace tolva::agent
