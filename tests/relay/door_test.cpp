// `tolva relay serve` stops what web pages send, and reads under a host name
// the operator did not give, before any route sees them.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/recording_server.h"
#include "fakes/service_process.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"

namespace tolva::relay {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

// Runs the real relay as a child process and checks what it turns away, both at its HTTP door and
// on its command line. The first test sends a table of requests to one running relay, comparing
// each status and, for a refusal, the fixed reply body and the reason logged on the relay's
// stderr. Accepted requests sit in the same table, so a door that refused everything would fail
// too. The second test needs no server: it reads the exit code and last error line of a relay that
// would not start.
TEST(RelayDoor, PagesAndForeignHostNamesAreRefused) {
  const uint16_t port = tolva::testing::freePort();
  BackgroundChild relay(ChildOptions{
      .args = {"relay", "serve", "--port", std::to_string(port), "--listen", "127.0.0.1", "--state-file", "",
               "--spool-file", "", "--insecure-unsigned", "--open-registrations", "--allow-host", "relay.example"},
      .unsetEnv = {"TOLVA_RELAY_SECRET"}});
  ASSERT_TRUE(waitUntilServing(relay, relayReady("127.0.0.1", port))) << relay.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string registration = R"({"repo":"o/n","url":"http://127.0.0.1:9/wakeup"})";
  struct Case {
    std::string what;
    HttpRequest request;
    int status;
    std::string logged;  // the reason in the refusal's log line
  };
  const std::string host = "Host";
  const std::vector<Case> cases = {
      {"a page's simple POST",
       {.method = "POST", .url = base + "/register",
        .headers = {{"Content-Type", "text/plain;charset=UTF-8"}, {"Origin", "http://evil.example"}},
        .body = registration},
       403, "refused request for \"/register\" from 127.0.0.1: cross-origin request (Origin \"http://evil.example\")"},
      {"form data at the webhook",
       {.method = "POST", .url = base + "/forgejo", .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
        .body = "payload=%7B%7D"},
       403, "refused request for \"/forgejo\" from 127.0.0.1: Content-Type \"application/x-www-form-urlencoded\" is "
            "not application/json"},
      {"a rebinding read", {.url = base + "/registrations", .headers = {{host, "evil.example:" + std::to_string(port)}}},
       403, "refused request for \"/registrations\" from 127.0.0.1: Host \"evil.example:" + std::to_string(port) +
                "\" is not an IP address, localhost or an --allow-host name"},
      {"the operator's name", {.url = base + "/registrations", .headers = {{host, "relay.example"}}}, 200, ""},
      {"a tool's JSON POST",
       {.method = "POST", .url = base + "/register", .headers = {{"Content-Type", "application/json"}},
        .body = registration},
       200, ""},
  };
  CurlHttpClient http;
  // Each case is copied, because the table is const and the timeout is set on the request here.
  for (Case c : cases) {
    c.request.timeout = 10s;
    Result<HttpResponse> r = http.send(c.request);
    // The loop stops here on a transport error, since the checks below read the response through
    // r.
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    if (c.status == 403) {
      EXPECT_EQ(r->body, "forbidden\n") << c.what;
      // The log line comes through another process's stderr and may arrive after the reply, so the
      // test waits for it. The closing newline means nothing may follow the reason.
      EXPECT_TRUE(relay.waitForErr("relay: " + c.logged + "\n")) << c.what << "\n" << relay.err();
    }
  }
  // An exit code of 0 shows that the refusals left the relay able to shut down in order.
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0) << relay.err();
}

TEST(RelayDoor, AnAllowHostThatIsNoHostNameIsRefusedAtStart) {
  auto r = tolva::testing::runChild(tolva::testing::openRelay({"--allow-host", "http://relay.example"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.lastErrLine(), "invalid --allow-host \"http://relay.example\": expected a host name such as dispatcher.lan");
}

}  // namespace
}  // namespace tolva::relay
