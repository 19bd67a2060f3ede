/*
 * Checks the relay client from the bytes of a registration up to the errors of a call.
 * agentRegistrationJson writes the body, and relayCall sends it with the given method and turns
 * the reply into a Status: success for 2xx, otherwise an error that holds the status and the body.
 * Most calls go to a recording server on loopback; a failing client and a closed port stand in for
 * a relay that cannot be reached.
 */
#include "clients/relay_client.h"

#include <gtest/gtest.h>

#include "fakes/recording_server.h"

namespace tolva {
namespace {

using namespace ::tolva::testing;

TEST(AgentRegistrationJson, Bytes) {
  struct Case {
    AgentRegistration reg;
    std::string json;
  } cases[] = {
      {{"ravik/tolva", 0, "", "http://10.77.0.1:18081/wakeup"},
       R"({"repo":"ravik/tolva","url":"http://10.77.0.1:18081/wakeup"})"},
      {{"ravik/tolva", 42, "", "http://h/wakeup"},
       R"({"repo":"ravik/tolva","issue":42,"url":"http://h/wakeup"})"},
      {{"ravik/tolva", 0, "feat/x", "http://h/wakeup"},
       R"({"repo":"ravik/tolva","branch":"feat/x","url":"http://h/wakeup"})"},
      {{"o/n", -7, "b", "u"}, R"({"repo":"o/n","issue":-7,"branch":"b","url":"u"})"},
      {{"o/n", INT64_MAX, "", ""}, R"({"repo":"o/n","issue":9223372036854775807,"url":""})"},
      {{"", 0, "", ""}, R"({"repo":"","url":""})"},
      {{"a\"b\\c", 0, "<x>&\n", "http://h/?a=1&b=2"},
       R"({"repo":"a\"b\\c","branch":"\u003cx\u003e\u0026\n","url":"http://h/?a=1\u0026b=2"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(agentRegistrationJson(c.reg), c.json);
}

TEST(RelayCall, SendsTheRegistrationAsJson) {
  RecordingServer relay;
  relay.reply("/register", CannedReply{204, "", {}});
  CurlHttpClient http;
  AgentRegistration reg{"ravik/tolva", 144, "", "http://10.77.0.1:19999/wakeup"};
  for (const std::string method : {"POST", "DELETE"}) {
    // Drops what the previous method left behind, so that the count of one below holds for both
    // passes.
    relay.clear();
    Status st = relayCall(http, method, relay.baseUrl() + "/register", reg);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    std::vector<RecordedRequest> got = relay.requestsTo("/register");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, method);
    EXPECT_EQ(got[0].target, "/register");
    EXPECT_EQ(got[0].body,
              R"({"repo":"ravik/tolva","issue":144,"url":"http://10.77.0.1:19999/wakeup"})");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("Authorization"), "");
    EXPECT_EQ(got[0].header("Accept"), "");
  }
}

// Pins the border of success between 299 and 300. The body goes into the error untouched, with its
// spaces and newlines, and an empty one leaves the message ending in a space.
TEST(RelayCall, StatusHandling) {
  RecordingServer relay;
  CurlHttpClient http;
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" for success
  } cases[] = {
      {200, "registered\n", ""},
      {204, "", ""},
      {299, "", ""},
      {300, "moved", "relay returned HTTP 300: moved"},
      {404, "no such registration\n", "relay returned HTTP 404: no such registration\n"},
      {500, "", "relay returned HTTP 500: "},
      {502, "  spaced  \n\n", "relay returned HTTP 502:   spaced  \n\n"},
  };
  for (const Case& c : cases) {
    relay.reply("/register", CannedReply{c.status, c.body, {}});
    Status st = relayCall(http, "POST", relay.baseUrl() + "/register", {"o/n", 0, "", "u"});
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.status << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.status;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// A client that fails every request the same way.
class FailingClient : public HttpClient {
 public:
  explicit FailingClient(Error e) : e_(std::move(e)) {}
  // The request is ignored and the stored error handed out again on each call, so whatever
  // relayCall added to it would show.
  Result<HttpResponse> send(const HttpRequest&) override { return fail(e_); }

 private:
  Error e_;
};

TEST(RelayCall, TransportErrorsComeBackUnchanged) {
  FailingClient fake(Error("Post \"http://relay/register\": connection refused"));
  Status st = relayCall(fake, "POST", "http://relay/register", {"o/n", 0, "", "u"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Post \"http://relay/register\": connection refused");

  // And through the real client: the error names the request, not the relay.
  uint16_t closedPort;
  {
    // The server lives just long enough to be given a port. Leaving the block closes it, so the
    // later connection is refused.
    RecordingServer gone;
    closedPort = gone.port();
  }
  CurlHttpClient http;
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/register";
  st = relayCall(http, "DELETE", url, {"o/n", 0, "", "u"});
  ASSERT_FALSE(st.has_value());
  // A prefix check, since the reason after the URL is worded by lower layers. The method appears
  // as "Delete", although "DELETE" was passed.
  EXPECT_EQ(st.error().message().rfind("Delete \"" + url + "\": ", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace tolva
