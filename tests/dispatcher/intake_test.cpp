#include "dispatcher/intake.h"

#include <gtest/gtest.h>

#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

TEST(ParseClaudeCommand, Grammar) {
  struct Case {
    std::string comment;
    bool found, stop;
    std::string intent;
  };
  const Case cases[] = {
      {"no command here", false, false, ""},
      {"", false, false, ""},
      {"/claud e", false, false, ""},
      {"/claude", true, false, ""},
      {"/claude   \n\n  ", true, false, ""},
      {"/claude fix the bug", true, false, "fix the bug"},
      {"Please /CLAUDE    fix the login page\nmore text\n/claude other", true, false,
       "fix the login page"},
      {"/ClAuDe do it", true, false, "do it"},
      {"/claudeify this", true, false, "ify this"},  // no word boundary needed
      {"/claude stop", true, true, ""},
      {"/claude STOP", true, true, ""},
      {"/claude Cancel", true, true, ""},
      {"/claude  cancel \r\nthanks", true, true, ""},
      {"/claude stop now", true, false, "stop now"},
      {"/claude\n\nstop", true, true, ""},
      {"/claude\n\n  write tests  \r\n and docs", true, false, "write tests"},
      {"/claude do it /claude twice", true, false, "do it /claude twice"},
      {"/claude\xC2\xA0\xE2\x80\x83 wide spaces\xE3\x80\x80", true, false, "wide spaces"},
      {"/claude stopp", true, false, "stopp"},
      {"/claude\t<b>bold</b>\r", true, false, "<b>bold</b>"},
  };
  for (const Case& c : cases) {
    ClaudeCommand cmd = parseClaudeCommand(c.comment);
    EXPECT_EQ(cmd.found, c.found) << c.comment;
    EXPECT_EQ(cmd.stop, c.stop) << c.comment;
    EXPECT_EQ(cmd.intent, c.intent) << c.comment;
  }
}

TEST(HandleWakeup, RejectsBadRequestsWithoutLookingAtThem) {
  Harness h({{"slot-1", deadURL()}});
  struct Case {
    std::string method, body;
    bool readFails;
    int status;
    std::string reply;
  };
  const std::string bigComment(70000 - 60, 'x');
  const Case cases[] = {
      {"GET", commentEvent(1, "/claude hi"), false, 405, "method not allowed\n"},
      {"PUT", "{}", false, 405, "method not allowed\n"},
      {"POST", "{", true, 400, "failed to read body\n"},
      {"POST", "", false, 400, "invalid JSON\n"},
      {"POST", "not json", false, 400, "invalid JSON\n"},
      {"POST", "[]", false, 400, "invalid JSON\n"},
      {"POST", "\"issue_comment\"", false, 400, "invalid JSON\n"},
      {"POST", "42", false, 400, "invalid JSON\n"},
      {"POST", "true", false, 400, "invalid JSON\n"},
      {"POST", "{\"event\":\"push\"} {}", false, 400, "invalid JSON\n"},
      {"POST", "{\"event\":\"issue_comment\",\"issue\":\"42\"}", false, 400, "invalid JSON\n"},
      {"POST", "{\"event\":\"issue_comment\",\"issue\":4.5}", false, 400, "invalid JSON\n"},
      {"POST", "{\"event\":7}", false, 400, "invalid JSON\n"},
      // A well-formed 70,000-byte event is cut at 65,536 bytes.
      {"POST", "{\"event\":\"issue_comment\",\"repo\":\"o/n\",\"comment\":\"" + bigComment + "\"}",
       false, 400, "invalid JSON\n"},
  };
  for (const Case& c : cases) {
    FakeRequest req(c.method, c.body, c.readFails);
    ServerResponse r = h.dispatcher->HandleWakeup(req);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 60);
    if (c.status == 405) {
      EXPECT_FALSE(req.bodyRead);
    }
  }
  EXPECT_TRUE(h.log.lines().empty());
  EXPECT_TRUE(h.commenter.comments().empty());
}

TEST(HandleWakeup, SortsEventsByType) {
  Harness h({{"slot-1", deadURL()}});
  struct Case {
    std::string body;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"{\"event\":\"push\",\"repo\":\"o/n\"}", {"dispatcher: ignoring event type \"push\""}},
      {"null", {"dispatcher: ignoring event type \"\""}},
      {"{}", {"dispatcher: ignoring event type \"\""}},
      {"{\"event\":\"Issue_Comment\",\"comment\":\"/claude x\"}",
       {"dispatcher: ignoring event type \"Issue_Comment\""}},
      {"{\"EVENT\":\"action_run\",\"Repo\":\"o/n\",\"branch\":\"main\",\"status\":\"success\",\"x\":[1]}",
       {"dispatcher: action_run event repo=o/n branch=main status=success (no action)"}},
      {"{\"event\":\"issue_comment\",\"repo\":\"o/n\",\"issue\":3,\"comment\":\"just talk\"}", {}},
      {"{\"event\":\"pull_request_closed\",\"repo\":\"o/n\",\"issue\":9,\"status\":\"merged\"}",
       {"dispatcher: PR#9 merged in repo=o/n \u2014 stopping any assigned slot",
        "dispatcher: no busy slot found for stop: repo=o/n issue=9"}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    ServerResponse r = h.deliver(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, "");
    auto lines = h.log.lines();
    std::vector<std::string> added(lines.begin() + seen, lines.end());
    EXPECT_EQ(added, c.log) << c.body;
    seen = lines.size();
  }
  EXPECT_TRUE(h.commenter.comments().empty());
}

TEST(HandleWakeup, StopCommandIsAcknowledgedEvenWithoutAWorkingSlot) {
  Harness h({{"slot-1", deadURL()}});
  h.commenter.failWith("Forgejo returned HTTP 500: down");
  ServerResponse r = h.deliver(commentEvent(12, "/claude Stop"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(h.commenter.comments(),
            (std::vector<PostedComment>{{"owner/name", 12, "Stopping work on this issue."}}));
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{
                               "dispatcher: no busy slot found for stop: repo=owner/name issue=12",
                               "dispatcher: post stop-ack comment failed: Forgejo returned HTTP "
                               "500: down"}));
}

TEST(HandleWakeup, WorkRequestIsAnsweredAfterItWasAssigned) {
  FakeSlot slot("slot-1");
  Harness h({{"slot-1", slot.url()}});
  ServerResponse r = h.deliver(commentEvent(42, "/claude"));
  EXPECT_EQ(r.status, 200);
  // Everything happened before the reply: the slot got the message, the
  // comment was posted.
  ASSERT_EQ(slot.wakeups().size(), 1u);
  EXPECT_NE(slot.wakeups()[0].find("\"intent\":\"(no specific instructions)\""), std::string::npos);
  EXPECT_EQ(h.commenter.comments(),
            (std::vector<PostedComment>{
                {"owner/name", 42,
                 "Picked up by **slot-1** \u2014 I'll get started on: (no specific instructions)"}}));
}

}  // namespace
}  // namespace tolva::dispatcher::testing
