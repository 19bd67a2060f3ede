// The dispatcher's requests to slots and Forgejo, and `dispatcher broadcast`,
// against peers whose replies stop short of their announced length: the
// status decides and whatever body arrived is used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatcher/commenter.h"
#include "dispatcher/messages.h"
#include "dispatcher_harness.h"
#include "fakes/cut_short_replies.h"

namespace tolva::dispatcher::testing {
namespace {

using namespace tolva::testing;

// Each case drives one delivery through the whole path: the dispatcher asks /healthz who is there,
// posts to /wakeup once the identity holds, and then either marks the slot busy or queues the
// request. The log, the slot's status and the posted comment must all tell the same story.
TEST(CutShortSlotReplies, StatusDecidesIdentityAndDelivery) {
  struct Case {
    std::string what;
    CutShortCase healthz;
    CutShortCase wakeup;
    // Each entry is compared as a prefix of the logged line, so text that varies between runs,
    // such as a URL with its port, can be left off the end.
    std::vector<std::string> log;  // after the slot's name
    bool assigned;
  };
  // An identity reply cut short proves nothing about who answered: the slot
  // counts as unreachable. Everything else is decided by the status.
  const CutShortCase accepted{.status = 200};
  // The body is exactly 17 bytes long, so announcing 17 makes this the one complete reply in the
  // table. Changing the slot name means changing the number too, or the identity check would fail
  // before the delivery under test.
  const CutShortCase whole{.body = R"({"slot":"slot-1"})", .contentType = "application/json", .announced = 17};
  const std::string unreachable = "dispatcher: slot slot-1 identity check failed: healthz unreachable: Get ";
  // The first case names the right slot in full and is still refused, because the announced length
  // was not reached. The 503 case carries the same body but is reported by its status instead. In
  // the last case the body " full" is logged as "full", with the leading space trimmed.
  const std::vector<Case> cases = {
      {"both replies cut short",
       {.status = 200, .body = R"({"slot":"slot-1"})", .contentType = "application/json"},
       accepted,
       {unreachable, "dispatcher: queued issue=42 repo=owner/name (queue len=1)"},
       false},
      {"identity cut short inside its JSON",
       {.status = 200, .body = R"({"slot":"slot-1)", .contentType = "application/json"},
       accepted,
       {unreachable, "dispatcher: queued issue=42 repo=owner/name (queue len=1)"},
       false},
      {"identity naming another slot, cut short",
       {.status = 200, .body = R"({"slot":"slot-9"})", .contentType = "application/json"},
       accepted,
       {unreachable, "dispatcher: queued issue=42 repo=owner/name (queue len=1)"},
       false},
      {"unhealthy, cut short",
       {.status = 503, .body = R"({"slot":"slot-1"})", .contentType = "application/json"},
       accepted,
       {"dispatcher: slot slot-1 identity check failed: healthz returned 503",
        "dispatcher: queued issue=42 repo=owner/name (queue len=1)"},
       false},
      {"delivery accepted, cut short",
       whole,
       accepted,
       {"dispatcher: assigned issue=42 repo=owner/name to slot=slot-1"},
       true},
      {"delivery refused, cut short",
       whole,
       {.status = 500, .body = " full"},
       {"dispatcher: slot slot-1 unreachable: slot returned HTTP 500: full",
        "dispatcher: queued issue=42 repo=owner/name (queue len=1)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShortReplyServer slot;
    slot.reply("/healthz", c.healthz.reply());
    slot.reply("/wakeup", c.wakeup.reply());
    // Without kOverHttp the harness would use its in-memory slot client, and the listener above
    // would receive no requests.
    Harness h({{"slot-1", slot.baseUrl()}}, kOverHttp);
    // The sender gets 200 even when the slot fails, since the request is then kept in the queue.
    EXPECT_EQ(h.deliver(commentEvent(42, "/claude fix it")).status, 200);
    auto lines = h.log.lines();
    // The loop below indexes c.log by the same position, so a differing count has to end the test
    // first.
    ASSERT_EQ(lines.size(), c.log.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, c.log[i].size()), c.log[i]);
    EXPECT_EQ(h.slot("slot-1").status, c.assigned ? "busy" : "free");
    EXPECT_EQ(h.commenter.comments(),
              (std::vector<PostedComment>{
                  {"owner/name", 42, c.assigned ? pickedUpAck("slot-1", "fix it") : std::string(kQueuedAck)}}));
    EXPECT_EQ(slot.requestsTo("/healthz").size(), 1u);
    // The first expected line tells whether the identity check passed; only then is a /wakeup
    // request required. The ASSERT on the count guards the index after it.
    if (c.log.front().find("identity check failed") == std::string::npos) {
      ASSERT_EQ(slot.requestsTo("/wakeup").size(), 1u);
      EXPECT_NE(slot.requestsTo("/wakeup")[0].body.find("\"event\":\"dispatch\""), std::string::npos);
    }
  }
}

// A slot counts as sent by its status alone, so the two cut-short replies land on opposite sides
// of the tally.
TEST(CutShortSlotReplies, BroadcastCountsASlotThatGotTheMessage) {
  ShortReplyServer one, two;
  one.reply("/wakeup", CutShortCase{.body = "o"}.reply());
  two.reply("/wakeup", CutShortCase{.status = 500, .body = "half"}.reply());
  Harness h({{"slot-1", one.baseUrl()}, {"slot-2", two.baseUrl()}}, kOverHttp);
  ServerResponse r = h.call(&ControlApi::handleBroadcast, "POST", "{\"message\":\"hi\"}");
  // One failing slot does not fail the broadcast: the caller gets 200 and reads the result from
  // the counts.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"failed\":1,\"sent\":1}\n");
  // The whole log is compared, so a successful send must add no line of its own.
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{
                               "dispatcher: broadcast to slot slot-2 failed: slot returned HTTP 500: half",
                               "dispatcher: broadcast sent=1 failed=1"}));
  EXPECT_EQ(one.requestsTo("/wakeup").at(0).body, "{\"event\":\"broadcast\",\"message\":\"hi\"}");
}

TEST(CutShortForgejoReplies, AcknowledgementCommentDecidesByTheStatus) {
  ShortReplyServer forgejo;
  CurlHttpClient http;
  HttpCommenter commenter(forgejo.baseUrl(), "tok", http);
  const std::string path = "/api/v1/repos/owner/name/issues/42/comments";
  // The JSON lacks its closing brace, so a success here also shows that the comment's reply need
  // not parse.
  forgejo.reply(path, CutShortCase{.status = 201, .body = R"({"id":5)", .contentType = "application/json"}.reply());
  Status st = commenter.postComment("owner/name", 42, "hi");
  EXPECT_TRUE(st) << st.error().message();
  // This replaces the canned reply for the same path. The trailing newline of the body must not
  // reach the error message.
  forgejo.reply(path, CutShortCase{.status = 404, .body = "missing\n"}.reply());
  st = commenter.postComment("owner/name", 42, "hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 404: missing");
  // Two calls make exactly two requests: a reply cut short must not cause a resend, which could
  // post the comment twice.
  EXPECT_EQ(forgejo.requestsTo(path).size(), 2u);
}

// Runs the real command as a child process against a fake dispatcher, so the exit code and both
// output streams are checked as a user would see them.
TEST(CutShortReplies, BroadcastCommandPrintsWhatArrived) {
  struct Case {
    CutShortCase reply;
    int exitCode;
    std::string out;
    std::string errLine;
  };
  // On success the body goes to standard output without its leading space and with one newline at
  // the end. On a 400 standard output stays empty, and the part that arrived, "invalid JS", ends
  // the error line.
  const std::vector<Case> cases = {
      {{.body = " {\"failed\":0,\"sent\":2}\n"}, 0, "{\"failed\":0,\"sent\":2}\n", ""},
      {{.status = 400, .body = "invalid JS"}, 1, "", "dispatcher returned HTTP 400: invalid JS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.what());
    ShortReplyServer fake;
    fake.reply("/broadcast", c.reply.reply());
    ChildOptions o;
    o.args = {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(fake.port()), "--message", "m"};
    ChildResult r = tolva::testing::runChild(o);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Only the last error line is compared, so earlier output on that stream does not matter here.
    EXPECT_EQ(r.lastErrLine(), c.errLine);
    EXPECT_EQ(fake.requestsTo("/broadcast").size(), 1u);
  }
}

}  // namespace
}  // namespace tolva::dispatcher::testing
