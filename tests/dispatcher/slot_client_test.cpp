// The identity check and delivery over real loopback HTTP.
#include "dispatcher/slot_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "dispatcher_harness.h"
#include "fakes/short_reply_server.h"

namespace tolva::dispatcher::testing {
namespace {

using namespace tolva::testing;

// Searching backwards from position 0 leaves index 0 as the sole place where a match may begin, so
// the rest of the string is not scanned.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// One client for every case: it is shared by the dispatcher's tasks.
CurlHttpClient http;
// Has to follow http: objects at namespace scope are initialised in the order they appear in a
// file, and client is built from http.
HttpSlotClient client{http};

TEST(VerifySlotIdentity, RefusesOnlyAListenerNamingAnotherSlot) {
  RecordingServer listener;
  SlotConfig slot{"slot-1", listener.baseUrl()};
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: passes
  };
  // A 200 reply fails when the whole body parses as an object whose slot is a non-empty string
  // other than the expected name, so a wrong name followed by trailing text passes. The key
  // matches in any letter case, the value exactly. Status comes first: 503 fails even with the
  // right name.
  const Case cases[] = {
      {200, "", ""},
      {200, "{}", ""},
      {200, "not json", ""},
      {200, "[\"slot-2\"]", ""},
      {200, "{\"slot\":\"\"}", ""},
      {200, "{\"slot\":5}", ""},
      {200, "{\"slot\":\"slot-1\",\"port\":19999}", ""},
      {200, "{\"slot\":\"slot-2\"} trailing", ""},
      {200, "{\"slot\":\"tolva-slot-1\"}", "identity mismatch: expected \"slot-1\", got \"tolva-slot-1\""},
      {200, "{\"SLOT\":\"Slot-1\"}", "identity mismatch: expected \"slot-1\", got \"Slot-1\""},
      {204, "", "healthz returned 204"},
      {503, "{\"slot\":\"slot-1\"}", "healthz returned 503"},
  };
  for (const Case& c : cases) {
    listener.reply("/healthz", CannedReply{c.status, c.body});
    Status st = client.verifySlotIdentity(slot);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.status << " " << c.body;
  }
  // The listener keeps its record across the cases, so a retried or skipped request would show in
  // this count.
  ASSERT_EQ(listener.requests().size(), std::size(cases));
  EXPECT_EQ(listener.requests()[0].method, "GET");
  EXPECT_EQ(listener.requests()[0].target, "/healthz");

  std::string dead = deadUrl();
  Status st = client.verifySlotIdentity({"slot-1", dead});
  ASSERT_FALSE(st);
  // What follows the last colon is the transport's own wording, so just the fixed beginning is
  // compared.
  EXPECT_TRUE(startsWith(st.error().message(), "healthz unreachable: Get \"" + dead + "/healthz\": "))
      << st.error().message();
}

TEST(PostToSlot, PostsTheMessageAndReportsFailureStatuses) {
  RecordingServer listener;
  SlotConfig slot{"slot-1", listener.baseUrl()};
  listener.reply("/wakeup", CannedReply{202, "queued"});
  ASSERT_TRUE(client.postToSlot(slot, "{\"event\":\"x\"}"));
  auto req = listener.requestsTo("/wakeup").at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, "{\"event\":\"x\"}");
  listener.reply("/wakeup", CannedReply{500, "  internal error \n"});
  Status st = client.postToSlot(slot, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "slot returned HTTP 500: internal error");
  // The lowest failing status tried, against 202 above, which passes; an empty body leaves the
  // colon and space at the end.
  listener.reply("/wakeup", CannedReply{300, ""});
  st = client.postToSlot(slot, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "slot returned HTTP 300: ");
}

// A body that stopped short proves nothing about who answered: whatever its
// first bytes say, the check fails as unreachable, whether the peer closed
// early or stalled until the time-out.
TEST(VerifySlotIdentity, ReplyCutShortIsUnreachable) {
  struct Case {
    std::string what;
    RawReply reply;
  };
  const std::string json = "application/json";
  // Judged by the bytes that did arrive, the first body would pass and the third would be an
  // identity mismatch; all three must give the same error instead.
  const Case cases[] = {
      {"own name, then closed", {cutShortReply(200, R"({"slot":"slot-1"})", 100, json)}},
      {"inside its JSON, then closed", {cutShortReply(200, R"({"slot":"slot-1)", 100, json)}},
      {"another slot's name, then stalled past the time-out",
       {cutShortReply(200, R"({"slot":"slot-9"})", 100, json), kSlotTimeout + std::chrono::seconds(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShortReplyServer listener;
    listener.reply("/healthz", c.reply);
    const auto started = std::chrono::steady_clock::now();
    Status st = client.verifySlotIdentity({"slot-1", listener.baseUrl()});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "healthz unreachable: Get \"" + listener.baseUrl() + "/healthz\": reply body cut short");
    // The third peer stalls for kSlotTimeout plus 3 s, so a client that waited for it to finish
    // would miss this limit of plus 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kSlotTimeout + std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace tolva::dispatcher::testing
