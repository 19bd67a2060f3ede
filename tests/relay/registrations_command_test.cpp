// `tolva relay registrations`: a relay's list as a table and as JSON with
// fixed keys, from the real relay; what a hostile relay's texts become.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients/relay_client.h"
#include "fakes/recording_server.h"
#include "fakes/service_process.h"
#include "fakes/tolva_process.h"
#include "relay/registrations_command.h"

namespace tolva::relay {
namespace {

using namespace tolva::testing;

TEST(RegistrationsCommand, ListsARealRelaysRegistrations) {
  const uint16_t port = tolva::testing::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  BackgroundChild relay(ChildOptions{.args = {"relay", "serve", "--port", std::to_string(port), "--listen",
                                              "127.0.0.1", "--state-file", "", "--open-registrations"},
                                     .env = {{"TOLVA_RELAY_SECRET", "s"}}});
  ASSERT_TRUE(waitUntilServing(relay, relayReady("127.0.0.1", port))) << relay.err();

  auto r = runChild({.args = {"relay", "registrations", "--relay", base}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No registrations.\n");

  CurlHttpClient http;
  ASSERT_TRUE(relayCall(http, "POST", base + "/register",
                        {"ravik/tolva", 0, "", "http://127.0.0.1:18081/wakeup", std::string(64, 'a')}));
  ASSERT_TRUE(relayCall(http, "POST", base + "/register",
                        {"ravik/tolva", 42, "feat/x", "http://bob:pw@127.0.0.1:19999/wakeup"}));
  r = runChild({.args = {"relay", "registrations", "--relay", base + "/"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string expected =
      "URL                                      REPO         ISSUE  BRANCH  SIGNED  WAITING  DELIVERED  FAILED  LAST ERROR\n"
      "http://127.0.0.1:18081/wakeup            ravik/tolva  -      -       yes     0        0          0       -\n"
      "http://bob:xxxxx@127.0.0.1:19999/wakeup  ravik/tolva  42     feat/x  no      0        0          0       -\n";
  EXPECT_EQ(r.out, expected);

  r = runChild({.args = {"relay", "registrations", "--relay", base, "--json"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  nlohmann::json list = nlohmann::json::parse(r.out);
  ASSERT_EQ(list.size(), 2u) << r.out;
  EXPECT_NE(r.out.find(
                R"({"url":"http://bob:xxxxx@127.0.0.1:19999/wakeup","repo":"ravik/tolva","issue":42,"branch":"feat/x",)"
            R"("signed":false,"waiting":0,"oldest_waiting":"","delivered":0,"failed":0,"dropped":0,)"
            R"("last_success":"","last_error":"","failing_since":""}])"
                "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(list[0].value("signed", false), true);
  EXPECT_EQ(r.out.find(std::string(64, 'a')), std::string::npos) << r.out;
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0) << relay.err();
}

TEST(RegistrationsCommand, FailsPlainlyOnARelayThatDoesNotAnswerAList) {
  tolva::testing::RecordingServer relay;
  relay.reply("/registrations", {.status = 403, .body = "forbidden\n"});
  auto r = runChild({.args = {"relay", "registrations", "--relay", relay.baseUrl()}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: relay returned HTTP 403: forbidden\n"), std::string::npos) << r.err;
  relay.reply("/registrations", {.status = 200, .body = R"({"status":"ok"})"});
  r = runChild({.args = {"relay", "registrations", "--relay", relay.baseUrl()}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: reading " + relay.baseUrl() +
                       "/registrations: the relay's answer is not a list of registrations"),
            std::string::npos)
      << r.err;
}

TEST(RegistrationsCommand, AHostileRelaysTextsCannotDriveTheTerminal) {
  const nlohmann::json list = nlohmann::json::parse(
      R"([{"url":"http://h/\u001b[2J","repo":"o/r","branch":"b\u202eevil","last_error":"HTTP 500: a\nb","waiting":3,"queued":9},)"
      R"( {"repo":5,"issue":"7"}, 7])");
  EXPECT_EQ(formatRegistrationsTable(list),
            "URL            REPO  ISSUE  BRANCH  SIGNED  WAITING  DELIVERED  FAILED  LAST ERROR\n"
            "http://h/ [2J  o/r   -      b evil  no      3        0          0       HTTP 500: a b\n"
            "                     -      -       no      0        0          0       -\n");
  const std::string json = formatRegistrationsJson(list);
  EXPECT_EQ(json.find('\x1b'), std::string::npos) << json;
  EXPECT_NE(json.find(R"("branch":"b\u202eevil")"), std::string::npos) << json;
}

}  // namespace
}  // namespace tolva::relay
