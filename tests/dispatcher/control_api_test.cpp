/*
 * Checks the dispatcher's operator endpoints: the listings of slots and queue, and the broadcast
 * to the slots. Each test builds a Harness with its own slots, brings it into a state by
 * delivering comment events, then compares status, headers and body with exact text, so field
 * order and the final newline are part of what is pinned. Most tests use the harness's recorded
 * slots; where a failed or refused connection matters, the slots are reached over HTTP.
 */
#include "dispatcher/control_api.h"

#include <gtest/gtest.h>

#include "dispatcher_harness.h"
#include "fakes/small_stack.h"

namespace tolva::dispatcher::testing {
namespace {

TEST(HandleSlots, ListsEverySlotAndTheQueueLength) {
  // Configured with slot-2 first, yet the reply lists slot-1 first: the output goes by name, not
  // by configuration order.
  Harness h({{"slot-2", fakeUrl("slot-2")}, {"slot-1", fakeUrl("slot-1")}});
  ServerResponse r = h.call(&ControlApi::handleSlots, "GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "application/json"}}));
  // A free slot has no assigned_issue, assigned_repo or opened_pr at all, but assigned_at is still
  // written, as the zero time.
  EXPECT_EQ(r.body, "{\"queue_length\":0,\"slots\":{\"slot-1\":{\"Config\":{\"Name\":\"slot-1\",\"URL\":\"" +
                        fakeUrl("slot-1") + "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"},"
                        "\"slot-2\":{\"Config\":{\"Name\":\"slot-2\",\"URL\":\"" + fakeUrl("slot-2") +
                        "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\"}}}\n");

  // Reported while slot-2 is still free; the listing below shows that the later assignment of
  // issue 2 keeps opened_pr at 57.
  h.call(&SlotFeedback::handleSlotOpenedPr, "POST", "{\"slot\":\"slot-2\",\"pr\":57}");
  h.deliver(commentEvent(1, "/claude a"));
  h.deliver(commentEvent(2, "/claude b"));
  // Issues 1 and 2 take the two slots, so this third one has to wait and makes queue_length 1.
  h.deliver(commentEvent(3, "/claude c"));
  r = h.call(&ControlApi::handleSlots, "GET");
  EXPECT_EQ(r.body, "{\"queue_length\":1,\"slots\":{\"slot-1\":{\"Config\":{\"Name\":\"slot-1\",\"URL\":\"" +
                        fakeUrl("slot-1") + "\"},\"status\":\"busy\",\"assigned_issue\":1,\"assigned_repo\":"
                        "\"owner/name\",\"assigned_at\":\"2025-03-01T10:15:02.123456+01:00\"},"
                        "\"slot-2\":{\"Config\":{\"Name\":\"slot-2\",\"URL\":\"" + fakeUrl("slot-2") +
                        "\"},\"status\":\"busy\",\"assigned_issue\":2,\"assigned_repo\":\"owner/name\","
                        "\"assigned_at\":\"2025-03-01T10:15:02.123456+01:00\",\"opened_pr\":57}}}\n");
}

TEST(HandleQueue, ListsQueuedRequestsOldestFirst) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  ServerResponse r = h.call(&ControlApi::handleQueue, "GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "application/json"}}));
  EXPECT_EQ(r.body, "[]\n");
  h.deliver(commentEvent(1, "/claude a"));
  // Issue 1 holds the only slot, so this event is queued. The unknown field "extra" is dropped,
  // the missing user does not appear as an empty field, and a bare "/claude" gets a placeholder
  // intent.
  h.deliver("{\"event\":\"issue_comment\",\"repo\":\"o/n\",\"issue\":2,\"comment\":\"/claude\",\"branch\":\"b\","
            "\"status\":\"s\",\"extra\":1}");
  r = h.call(&ControlApi::handleQueue, "GET");
  EXPECT_EQ(r.body, "[{\"evt\":{\"event\":\"issue_comment\",\"repo\":\"o/n\",\"issue\":2,\"comment\":"
                    "\"/claude\",\"branch\":\"b\",\"status\":\"s\"},\"intent\":\"(no specific "
                    "instructions)\"}]\n");
}

TEST(ControlApi, OnlyGetIsAllowed) {
  Harness h({{"slot-1", deadUrl()}}, kOverHttp);
  // Lower-case "get" is refused as well: the method is compared with its letter case.
  for (const char* method : {"POST", "HEAD", "PUT", "get"}) {
    for (const char* path : {"/slots", "/queue"}) {
      ServerResponse r = h.request(path, method);
      EXPECT_EQ(r.status, 405) << method;
      EXPECT_EQ(r.body, "method not allowed\n");
      EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/plain; charset=utf-8"},
                                       {"X-Content-Type-Options", "nosniff"}}));
    }
  }
}

TEST(HandleBroadcast, FansOutToEverySlotWhateverItsStatus) {
  FakeSlot one("slot-1"), three("slot-3");
  three.server.reply("/wakeup", CannedReply{500, "full"});
  const std::string down = deadUrl();
  Harness h({{"slot-1", one.url()}, {"slot-2", down}, {"slot-3", three.url()}}, kOverHttp);
  h.deliver(commentEvent(1, "/claude busy"));  // slot-1 busy
  // The delivery above may have logged lines of its own, so the broadcast's lines are counted from
  // here.
  const size_t before = h.log.lines().size();

  ServerResponse r = h.call(&ControlApi::handleBroadcast, "POST", "{\"message\":\"hi\"}");
  EXPECT_EQ(r.status, 200);
  // The reply is 200 even though two of the three slots failed; the caller learns of failures only
  // from the counts. An unreachable slot and one answering 500 count alike, and neither keeps the
  // rest from getting the message.
  EXPECT_EQ(r.body, "{\"failed\":2,\"sent\":1}\n");
  EXPECT_EQ(one.wakeups().back(), "{\"event\":\"broadcast\",\"message\":\"hi\"}");
  EXPECT_EQ(three.wakeups().back(), "{\"event\":\"broadcast\",\"message\":\"hi\"}");
  auto lines = h.log.lines();
  ASSERT_EQ(lines.size(), before + 3);
  // A find from position 0 that returns 0 is a prefix test. The text after the URL is the
  // connection error, which differs between systems.
  EXPECT_EQ(lines[before].rfind("dispatcher: broadcast to slot slot-2 failed: Post \"" + down + "/wakeup\": ", 0),
            0u);
  EXPECT_EQ(lines[before + 1], "dispatcher: broadcast to slot slot-3 failed: slot returned HTTP 500: full");
  EXPECT_EQ(lines[before + 2], "dispatcher: broadcast sent=1 failed=2");
  EXPECT_EQ(h.slot("slot-1").status, "busy");

  // null is taken as an empty object.
  r = h.call(&ControlApi::handleBroadcast, "POST", "null");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(one.wakeups().back(), "{\"event\":\"broadcast\"}");
}

// The reader takes 10,000 levels of nesting; re-encoding them must not need
// a stack frame per level (macOS gives request threads 512 KiB).
TEST(HandleBroadcast, DeeplyNestedMessageOnASmallStack) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  const int kArrays = 9999;  // inside the object: 10,000 levels
  const std::string body = "{\"m\":" + std::string(kArrays, '[') + std::string(kArrays, ']') + "}";
  ServerResponse r;
  // `r` is filled through the reference capture, so it is read only after the run on the small
  // stack has been asserted to succeed.
  ASSERT_TRUE(tolva::testing::runOnSmallStack([&] { r = h.call(&ControlApi::handleBroadcast, "POST", body); }));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"failed\":0,\"sent\":1}\n");
  ASSERT_EQ(h.slots.messagesTo("slot-1").size(), 1u);
  EXPECT_EQ(h.slots.messagesTo("slot-1")[0],
            "{\"event\":\"broadcast\",\"m\":" + std::string(kArrays, '[') + std::string(kArrays, ']') + "}");
}

TEST(HandleBroadcast, RejectsBadRequests) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  // Well-formed JSON of 70,008 bytes, refused with the same reply as broken JSON, so its length
  // alone is the reason. The nested message of the test above, at 20,004 bytes, is still accepted.
  std::string longObject = "{\"m\":\"" + std::string(70000, 'x') + "\"}";
  struct Case {
    std::string method, body;
    bool readFails;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"GET", "{}", false, 405, "method not allowed\n"},
      {"POST", "{}", true, 400, "failed to read body\n"},
      {"POST", "", false, 400, "invalid JSON\n"},
      {"POST", "[1]", false, 400, "invalid JSON\n"},
      {"POST", "\"hi\"", false, 400, "invalid JSON\n"},
      {"POST", "{\"a\":1} x", false, 400, "invalid JSON\n"},
      {"POST", longObject, false, 400, "invalid JSON\n"},
  };
  for (const Case& c : cases) {
    // With readFails set, the body "{}" would be valid, so the 400 comes from the failed read and
    // has its own text.
    FakeRequest req(c.method, c.body, c.readFails);
    ServerResponse r = h.answer("/broadcast", req);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 20);
    EXPECT_EQ(r.body, c.reply);
  }
  // Every refusal comes before the fan-out: no slot was called and not even the summary line was
  // logged.
  EXPECT_TRUE(h.slots.callsTo("slot-1").empty());
  EXPECT_TRUE(h.log.lines().empty());
}

}  // namespace
}  // namespace tolva::dispatcher::testing
