// The whole road with the real relay: a forge that signs its webhook
// deliveries, `relay serve`, `dispatcher run` and two `agent wakeup`
// listeners, one for the whole repository and one for a single issue.
//
// The dispatcher and the listeners register callback URLs with their LAN
// address and the relay really calls them, so the flow runs only inside a
// private network namespace (see fakes/private_network.h).
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <thread>

#include "fakes/dispatcher_process.h"
#include "fakes/forgejo_repo_access.h"
#include "fakes/forgejo_webhooks.h"
#include "fakes/polling.h"
#include "fakes/private_network.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"
#include "fakes/workstation_ports.h"

namespace tolva::relay {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

constexpr const char* kRepo = "ravik/tolva";

TEST(RelayEndToEnd, ForgeToRelayToDispatcherAndListeners) {
  tolva::testing::expectPassesInPrivateNetwork("RelayEndToEndInNamespace.ForgeToRelayToDispatcherAndListeners", 60s);
}

TEST(RelayEndToEnd, RunsReachTheirListenersAndNoRegistrationAimsAtTheRelay) {
  tolva::testing::expectPassesInPrivateNetwork("RelayEndToEndInNamespace.RunsReachTheirListenersAndNoRegistrationAimsAtTheRelay", 60s);
}

HttpResponse get(const std::string& url) {
  CurlHttpClient http;
  Result<HttpResponse> r = http.send(HttpRequest{.url = url, .timeout = 5s});
  return r ? *r : HttpResponse{};
}

// The event types of a listener's stored messages, with their issue numbers.
std::vector<std::string> pendingEvents(int port) {
  std::vector<std::string> out;
  nlohmann::json list = nlohmann::json::parse(get("http://127.0.0.1:" + std::to_string(port) + "/pending").body,
                                              nullptr, false);
  if (!list.is_array()) return {"(not a list)"};
  for (const auto& m : list) out.push_back(m.value("event", "") + "#" + std::to_string(m.value("issue", int64_t{0})));
  return out;
}

TEST(RelayEndToEndInNamespace, ForgeToRelayToDispatcherAndListeners) {
  if (!tolva::testing::insidePrivateNetwork()) {
    GTEST_SKIP() << "runs only inside the private network namespace that RelayEndToEnd.* sets up";
  }
  tolva::testing::setUpPrivateNetwork({"10.77.0.2", "10.77.0.3"});
  std::string work = tolva::testing::makeTempDir("tolva-relay-e2e");
  RemoveOnExit cleanupWork{work};
  for (int n : {1, 2}) std::filesystem::create_directories(work + "/tolva-slot-" + std::to_string(n));

  RecordingServer forgejo;
  forgejo.fallback({201, "{}"});
  CurlHttpClient http;

  BackgroundChild relay(ChildOptions{
      .args = {"relay", "serve", "--port", "18080", "--state-file", work + "/relay.json", "--hook-allow-from",
               "10.77.0.2", "--allow-from", "10.77.0.1", "--open-registrations"},
      .env = {{"TOLVA_RELAY_SECRET", kWebhookSecret}}});
  ASSERT_TRUE(waitUntilServing(relay, relayReady("0.0.0.0", 18080))) << relay.err();

  // Slot 1 listens for the whole repository, slot 2 for issue 43 only.
  BackgroundChild slot1(ChildOptions{.args = {"agent", "wakeup", "--all", "--repo", kRepo, "--relay", kRelay,
                                              "--log-file", work + "/slot-1.log", "--events", "dispatch"},
                                     .cwd = work + "/tolva-slot-1"});
  BackgroundChild slot2(ChildOptions{.args = {"agent", "wakeup", "--issue", "43", "--repo", kRepo, "--relay", kRelay,
                                              "--log-file", work + "/slot-2.log"},
                                     .cwd = work + "/tolva-slot-2"});
  ASSERT_TRUE(slot1.waitForErr("wakeup listener ready on :19999")) << slot1.err();
  ASSERT_TRUE(slot2.waitForErr("wakeup listener ready on :20000")) << slot2.err();
  BackgroundChild dispatcher(ChildOptions{
      .args = {"dispatcher", "run", "--repo", kRepo, "--relay", kRelay, "--port", "18081", "--slot",
               "tolva-slot-1=http://127.0.0.1:19999", "--forgejo-url", forgejo.baseUrl(), "--forgejo-token", "t",
               "--state-file", work + "/state.json"},
      .cwd = work});
  ASSERT_TRUE(tolva::testing::waitUntilServing(dispatcher, 18081)) << dispatcher.err();

  nlohmann::json regs = nlohmann::json::parse(get(kRelay + "/registrations").body, nullptr, false);
  ASSERT_EQ(regs.size(), 3u) << regs.dump();
  // The dispatcher's own callback, with the LAN address it found.
  const std::string dispatcherUrl = regs[2].value("url", "");
  ASSERT_TRUE(dispatcherUrl.starts_with("http://10.77.0.") && dispatcherUrl.ends_with(":18081/wakeup")) << dispatcherUrl;
  const std::string lanBase = dispatcherUrl.substr(0, dispatcherUrl.size() - std::string("/wakeup").size());

  // A signed /claude comment reaches the dispatcher, which hands it to slot 1.
  auto sent = tolva::testing::sendDelivery(
      http, kRelay + "/forgejo", testing::commentCreated(kRepo, 42, "Crash", "alice", "/claude fix the crash"), kWebhookSecret,
      "uuid-1");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200) << sent->body;
  ASSERT_TRUE(eventually([&] { return !tolva::testing::readFile(work + "/slot-1.log").empty(); }))
      << relay.err() << dispatcher.err();
  EXPECT_EQ(tolva::testing::readFile(work + "/slot-1.log"),
            "WAKEUP {\"dispatcher_url\":\"" + lanBase + "\",\"event\":\"dispatch\",\"intent\":\"fix the "
            "crash\",\"issue\":42,\"repo\":\"ravik/tolva\",\"title\":\"Crash\",\"user\":\"alice\"}\n");
  ASSERT_TRUE(eventually([&] { return !forgejo.requestsTo("/api/v1/repos/ravik/tolva/issues/42/comments").empty(); }));

  // A comment on issue 43 reaches both listeners; the issue-scoped one never
  // saw issue 42.
  const testing::ForgejoDelivery docs = testing::commentCreated(kRepo, 43, "Docs", "bob", "looks good", true);
  const int64_t docsId = nlohmann::json::parse(docs.body)["comment"]["id"].get<int64_t>();
  sent = tolva::testing::sendDelivery(http, kRelay + "/forgejo", docs, kWebhookSecret, "uuid-2");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);
  ASSERT_TRUE(eventually([&] { return !tolva::testing::readFile(work + "/slot-2.log").empty(); })) << relay.err();
  EXPECT_EQ(pendingEvents(20000), std::vector<std::string>{"issue_comment#43"});
  EXPECT_EQ(tolva::testing::readFile(work + "/slot-2.log"),
            "WAKEUP {\"event\":\"issue_comment\",\"repo\":\"ravik/tolva\",\"issue\":43,\"title\":\"Docs\",\"user\":"
            "\"bob\",\"comment\":\"looks good\",\"comment_id\":" + std::to_string(docsId) + "}\n");

  // Who may post webhooks: 10.77.0.2 is let through (and then needs a
  // signature), 10.77.0.3 is refused before anything else.
  auto fromForge = tolva::testing::requestFrom("10.77.0.2", "10.77.0.1", 18080, "POST", "/forgejo", "{}");
  EXPECT_EQ(fromForge.status, 401) << fromForge.text;
  auto fromElsewhere = tolva::testing::requestFrom("10.77.0.3", "10.77.0.1", 18080, "POST", "/forgejo", "{}");
  EXPECT_EQ(fromElsewhere.status, 403) << fromElsewhere.text;
  // The operator's routes are --allow-from's: the workstation (10.77.0.1)
  // registers and reads them; the forge's address may only post webhooks.
  for (const char* path : {"/registrations", "/metrics"}) {
    auto forgeReads = tolva::testing::requestFrom("10.77.0.2", "10.77.0.1", 18080, "GET", path, "");
    EXPECT_EQ(forgeReads.status, 403) << path << ": " << forgeReads.text;
  }
  EXPECT_EQ(get(kRelay + "/metrics").status, 200);

  // Stopping withdraws the registrations from the relay.
  for (BackgroundChild* child : {&slot1, &slot2, &dispatcher}) {
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(), 0) << child->err();
  }
  EXPECT_EQ(get(kRelay + "/registrations").body, "[]\n");
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0) << relay.err();
}

TEST(RelayEndToEndInNamespace, RunsReachTheirListenersAndNoRegistrationAimsAtTheRelay) {
  if (!tolva::testing::insidePrivateNetwork()) {
    GTEST_SKIP() << "runs only inside the private network namespace that RelayEndToEnd.* sets up";
  }
  tolva::testing::setUpPrivateNetwork({"10.77.0.2", "10.77.0.3"});
  std::string work = tolva::testing::makeTempDir("tolva-relay-e2e");
  RemoveOnExit cleanupWork{work};
  for (int n : {1, 2, 3}) std::filesystem::create_directories(work + "/tolva-slot-" + std::to_string(n));
  // The forge knows one token, alice's, who may read ravik/tolva only.
  RecordingServer forge;
  forge.fallback({404, "404 page not found"});
  tolva::testing::serveRepositories(forge, {{"tok-alice", kRepo}});
  BackgroundChild relay(ChildOptions{
      .args = {"relay", "serve", "--port", "18080", "--state-file", work + "/relay.json", "--forgejo-url",
               forge.baseUrl()},
      .env = {{"TOLVA_RELAY_SECRET", kWebhookSecret}}});
  ASSERT_TRUE(waitUntilServing(relay, relayReady("0.0.0.0", 18080))) << relay.err();

  // Slot 1 waits on pull request 57, slot 2 on its head branch.
  const std::map<std::string, std::string> alice = {{"FORGEJO_TOKEN", "tok-alice"}};
  BackgroundChild slot1(ChildOptions{.args = {"agent", "wakeup", "--issue", "57", "--repo", kRepo, "--relay", kRelay,
                                              "--log-file", work + "/slot-1.log"},
                                     .env = alice,
                                     .cwd = work + "/tolva-slot-1"});
  BackgroundChild slot2(ChildOptions{.args = {"agent", "wakeup", "--branch", "feature/x", "--repo", kRepo, "--relay",
                                              kRelay, "--log-file", work + "/slot-2.log"},
                                     .env = alice,
                                     .cwd = work + "/tolva-slot-2"});
  ASSERT_TRUE(slot1.waitForErr("wakeup listener ready on :19999")) << slot1.err();
  ASSERT_TRUE(slot2.waitForErr("wakeup listener ready on :20000")) << slot2.err();
  // Alice's token cannot read another repository: no events of it for her.
  auto other = tolva::testing::runChild(ChildOptions{
      .args = {"agent", "wakeup", "--all", "--repo", "evil/other", "--relay", kRelay, "--log-file",
               work + "/slot-3.log"},
      .env = alice,
      .cwd = work + "/tolva-slot-3"});
  EXPECT_EQ(other.exitCode, 1) << other.err;
  EXPECT_NE(other.err.find("registering with relay: relay returned HTTP 403: the token cannot read evil/other on "
                           "Forgejo (HTTP 404)"),
            std::string::npos)
      << other.err;
  // Every registration kept is signed.
  nlohmann::json regs = nlohmann::json::parse(get(kRelay + "/registrations").body, nullptr, false);
  ASSERT_EQ(regs.size(), 2u) << regs.dump();
  for (const auto& r : regs) EXPECT_TRUE(r.value("signed", false)) << r.dump();

  CurlHttpClient http;
  // A tag named like the branch is no run of the branch.
  auto sent = tolva::testing::sendDelivery(http, kRelay + "/forgejo",
                                           testing::tagRunEnded(kRepo, "feature/x", "success"), kWebhookSecret, "run-1");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200) << sent->body;
  EXPECT_EQ(sent->body, "action_run for 0 registration URL(s)\n");
  // The failed run of the pull request's workflow wakes both.
  sent = tolva::testing::sendDelivery(http, kRelay + "/forgejo",
                                      testing::pullRequestRunEnded(kRepo, 57, "feature/x", "failure"), kWebhookSecret, "run-2");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, "action_run for 2 registration URL(s)\n");
  const std::string line =
      "WAKEUP {\"event\":\"action_run\",\"repo\":\"ravik/tolva\",\"issue\":57,\"title\":\"Fix the parser\","
      "\"user\":\"alice\",\"branch\":\"feature/x\",\"status\":\"failure\"}\n";
  for (const char* log : {"/slot-1.log", "/slot-2.log"}) {
    ASSERT_TRUE(eventually([&] { return !tolva::testing::readFile(work + log).empty(); })) << log << relay.err();
    EXPECT_EQ(tolva::testing::readFile(work + log), line) << log;
  }

  // Every address here is the relay's machine's own (a stranger's address
  // is tried in the relay's own tests): a registrant here may name any of
  // them, but never the relay itself, nor a host by name.
  struct Case {
    std::string url;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"http://10.77.0.1:18080/register", 403, "the URL points at the relay itself"},
      {"http://127.0.0.1:18080/forgejo", 403, "the URL points at the relay itself"},
      {"http://relay.lan:18081/wakeup", 403, "the URL's host must be the IP address"},
      {"http://10.77.0.3:19999/wakeup", 200, ""},
  };
  for (const Case& c : cases) {
    auto reply = tolva::testing::requestFrom("10.77.0.3", "10.77.0.1", 18080, "POST", "/register",
                                             R"({"repo":"ravik/tolva","url":")" + c.url + R"(","token":"tok-alice"})");
    EXPECT_EQ(reply.status, c.status) << c.url << ": " << reply.text;
    EXPECT_NE(reply.text.find(c.reply), std::string::npos) << c.url << ": " << reply.text;
  }
  EXPECT_TRUE(relay.waitForErr("relay: refused registration {\"repo\":\"ravik/tolva\",\"url\":\"http://10.77.0.1:"
                               "18080/register\"} from 10.77.0.3: the URL points at the relay itself"))
      << relay.err();

  for (BackgroundChild* child : {&slot1, &slot2}) {
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(), 0) << child->err();
  }
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0) << relay.err();
}

}  // namespace
}  // namespace tolva::relay
