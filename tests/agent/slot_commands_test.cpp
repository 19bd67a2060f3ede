// `agent done` and `agent opened-pr` against a fake dispatcher.
#include <gtest/gtest.h>

#include "agent/agent_options.h"
#include "agent_test_world.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"

namespace tolva::agent {
namespace {

using tolva::testing::RecordingServer;

// Builds the options as the parser would for one positional argument; the number stays text,
// because the command itself parses it.
OpenedPrOptions openedPr(std::string slot, std::string dispatcherUrl, std::string pr) {
  OpenedPrOptions o;
  o.slot = std::move(slot);
  o.dispatcherUrl = std::move(dispatcherUrl);
  o.args = {std::move(pr)};
  return o;
}

TEST(DoneCommand, ReportsTheDetectedSlotFree) {
  RecordingServer dispatcher;
  testing::TestWorld t;
  t.cwd = "/home/dev/tolva-slot-2/a/b";
  // The empty slot asks for detection, which climbs from a/b two levels up to tolva-slot-2.
  ASSERT_TRUE(runDone({"", dispatcher.baseUrl()}, t.world));
  EXPECT_EQ(t.out.str(), "slot tolva-slot-2 marked free\n");
  auto reqs = dispatcher.requestsTo("/slot/free");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"slot":"tolva-slot-2"})");

  testing::TestWorld flagged;
  flagged.cwd = "/home/dev/tolva-slot-2";
  // The working directory lies in tolva-slot-2, yet the flag wins, and its value need not follow
  // the tolva-slot-N pattern.
  ASSERT_TRUE(runDone({"slot-1", dispatcher.baseUrl()}, flagged.world));
  EXPECT_EQ(flagged.out.str(), "slot slot-1 marked free\n");
  EXPECT_EQ(dispatcher.requestsTo("/slot/free").back().body, R"({"slot":"slot-1"})");
}

TEST(OpenedPrCommand, ReadsTheNumberInFreeFormat) {
  RecordingServer dispatcher;
  struct Case {
    std::string arg;
    int64_t pr;
  };
  // The prefix picks the base: 0x10 is 16, a leading 0 makes 010 octal and so 8, and 0b11 is 3.
  // Leading blanks and underscores between digits are skipped, and reading stops at the first
  // character that does not fit, so 180abc gives 180.
  const Case cases[] = {{"180", 180}, {"0x10", 16}, {"010", 8}, {"180abc", 180}, {" 0b11", 3}, {"1_000", 1000}};
  for (const auto& c : cases) {
    testing::TestWorld t;
    t.cwd = "/w/tolva-slot-1";
    Status st = runOpenedPr(openedPr("", dispatcher.baseUrl(), c.arg), t.world);
    ASSERT_TRUE(st) << c.arg << ": " << st.error().message();
    EXPECT_EQ(t.out.str(), "slot tolva-slot-1 recorded opened PR #" + std::to_string(c.pr) + "\n");
    auto reqs = dispatcher.requestsTo("/slot/opened-pr");
    ASSERT_FALSE(reqs.empty());
    // The server collects the requests of the earlier cases too, so the last one belongs to this
    // case.
    EXPECT_EQ(reqs.back().body, "{\"pr\":" + std::to_string(c.pr) + ",\"slot\":\"tolva-slot-1\"}");
    EXPECT_EQ(reqs.back().header("Content-Type"), "application/json");
  }
}

TEST(OpenedPrCommand, RejectsNumbersThatAreNotPositive) {
  RecordingServer dispatcher;
  // 0x has a prefix but no digits, and 9223372036854775808 is one more than the largest int64_t,
  // so it is refused instead of wrapping to a negative number.
  for (std::string arg : {"0", "abc", "-5", "", "0x", "9223372036854775808", "a\"b"}) {
    testing::TestWorld t;
    t.cwd = "/w/tolva-slot-1";
    Status st = runOpenedPr(openedPr("", dispatcher.baseUrl(), arg), t.world);
    ASSERT_FALSE(st) << arg;
    // The message shows the argument as a quoted, escaped string, so the quote inside a"b appears
    // with a backslash before it.
    std::string quoted = arg == "a\"b" ? "\"a\\\"b\"" : "\"" + arg + "\"";
    EXPECT_EQ(st.error().message(), "pr must be a positive integer, got " + quoted);
  }
  // No case may reach the dispatcher: the number is checked before the request is made.
  EXPECT_TRUE(dispatcher.requests().empty());
}

TEST(SlotCommands, MissingSlotComesBeforeABadArgument) {
  testing::TestWorld t;
  t.cwd = "/home/dev/project";
  const std::string want =
      "--slot not set and could not auto-detect from path: not inside a tolva-slot-N worktree "
      "(current path: /home/dev/project)";
  // Both the slot and the number are wrong here. The slot error is reported, so the slot is
  // settled before the argument is parsed.
  Status pr = runOpenedPr(openedPr("", "http://127.0.0.1:1", "abc"), t.world);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().message(), want);
  Status done = runDone({"", "http://127.0.0.1:1"}, t.world);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), want);
}

TEST(SlotCommands, DispatcherRefusalIsWrappedOnlyByDone) {
  RecordingServer dispatcher;
  // One fallback reply serves both paths, so the two messages below differ only through the
  // commands.
  dispatcher.fallback({404, "404 page not found\n"});
  testing::TestWorld t;
  Status pr = runOpenedPr(openedPr("tolva-slot-1", dispatcher.baseUrl(), "12"), t.world);
  ASSERT_FALSE(pr);
  // An HTTP refusal reaches the user bare from opened-pr, while done puts its own prefix in front.
  EXPECT_EQ(pr.error().message(), "HTTP 404: 404 page not found\n");
  Status done = runDone({"tolva-slot-1", dispatcher.baseUrl()}, t.world);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "notifying dispatcher: HTTP 404: 404 page not found\n");
  EXPECT_EQ(t.out.str(), "");

  // Transport failures are wrapped by both.
  std::string closed = "http://127.0.0.1:" + std::to_string(tolva::testing::refusingPort());
  Status prDown = runOpenedPr(openedPr("s", closed, "12"), t.world);
  Status doneDown = runDone({"s", closed}, t.world);
  ASSERT_FALSE(prDown);
  ASSERT_FALSE(doneDown);
  // Just the start is compared, because the rest is the transport's own description of the
  // failure.
  EXPECT_TRUE(prDown.error().message().starts_with("notifying dispatcher: Post ")) << prDown.error().message();
  EXPECT_TRUE(doneDown.error().message().starts_with("notifying dispatcher: Post ")) << doneDown.error().message();
}

TEST(OpenedPrCommand, ArgumentCountIsCheckedByTheParser) {
  using tolva::testing::runChild;
  // The real program runs here, because the count is checked by its command line parser, which the
  // direct calls above bypass.
  for (const auto& [args, received] :
       std::vector<std::pair<std::vector<std::string>, int>>{{{}, 0}, {{"180", "181"}, 2}}) {
    std::vector<std::string> argv = {"agent", "opened-pr", "--slot", "s", "--dispatcher-url",
                                     "http://127.0.0.1:1"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runChild({.args = argv});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.lastErrLine(), "accepts 1 arg(s), received " + std::to_string(received));
  }
}

}  // namespace
}  // namespace tolva::agent
