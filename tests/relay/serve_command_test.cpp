// `tolva relay serve` as a process: start-up rules for the secret and the
// state file, registrations that outlive a restart, and accepted deliveries
// that outlive a crash.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fakes/forgejo_repo_access.h"
#include "fakes/forgejo_webhooks.h"
#include "fakes/metrics_scrape.h"
#include "fakes/polling.h"
#include "fakes/recording_server.h"
#include "fakes/service_process.h"
#include "fakes/tolva_process.h"
#include "clients/relay_client.h"
#include "clients/workstation_secret.h"
#include "support/request_signature.h"

namespace tolva::relay {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

// A relay serving on a port of its own on 127.0.0.1, open to every
// registrant, with its secret ("s3cret"), state file and spool in a
// temporary directory; `extra` flags come after those.
struct RelayInADirectory {
  explicit RelayInADirectory(const std::vector<std::string>& extra = {}) {
    // The file ends in a newline while the tests sign with plain "s3cret", so deliveries pass only
    // if the relay drops the line end.
    tolva::testing::writeFile(dir + "/secret", "s3cret\n");
    options.args = {"relay", "serve", "--port", std::to_string(port), "--listen", "127.0.0.1",
                    "--state-file", dir + "/relay.json", "--secret-file", dir + "/secret"};
    // The member initializers below have already run, so the directory and the port are fixed by
    // now. Starting several relays from the same options therefore gives them the same address and
    // files, which the restart tests rest on.
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.args.push_back("--open-registrations");
  }
  tolva::testing::ServiceReady ready() const { return tolva::testing::relayReady("127.0.0.1", port); }

  // The order of these members matters: cleanup is built from dir and base from port, so each has
  // to stay below the member it reads.
  std::string dir = tolva::testing::makeTempDir("tolva-relay-serve");
  RemoveOnExit cleanup{dir};
  uint16_t port = tolva::testing::freePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  ChildOptions options;
};

// Starts that must fail are run to their end and judged by exit code 1 and the last line on
// stderr. The one that must succeed runs in the background until it serves.
TEST(ServeCommand, RefusesToStartWithoutASecretUnlessToldPlainly) {
  std::string dir = tolva::testing::makeTempDir("tolva-relay-serve");
  RemoveOnExit cleanup{dir};
  // The variable is unset so that a secret in the environment of the test run cannot stand in for
  // the missing one and let the relay start.
  auto r = tolva::testing::runChild(ChildOptions{
      .args = {"relay", "serve", "--port", "0", "--state-file", ""}, .unsetEnv = {"TOLVA_RELAY_SECRET"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.lastErrLine(),
            "no webhook secret: give --secret-file or set TOLVA_RELAY_SECRET (or --insecure-unsigned to accept "
            "unsigned deliveries)");

  // A lone newline is no secret: the file has one byte, yet the relay reports it as empty.
  tolva::testing::writeFile(dir + "/empty", "\n");
  r = tolva::testing::runChild(ChildOptions{.args = {"relay", "serve", "--secret-file", dir + "/empty"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.lastErrLine(), "reading secret file " + dir + "/empty: the file is empty");

  r = tolva::testing::runChild(ChildOptions{.args = {"relay", "serve", "--secret-file", dir + "/missing"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.lastErrLine(), "reading secret file " + dir + "/missing: no such file or directory");

  // Without --state-file the relay puts its state under XDG_STATE_HOME. Pointing that into the
  // temporary directory keeps the test away from the user's own state.
  BackgroundChild unsigned_(ChildOptions{
      .args = {"relay", "serve", "--port", "0", "--listen", "127.0.0.1", "--insecure-unsigned",
               "--open-registrations"},
      .env = {{"XDG_STATE_HOME", dir + "/state"}},
      .unsetEnv = {"TOLVA_RELAY_SECRET"}});
  ASSERT_TRUE(waitUntilServing(unsigned_, relayReady())) << unsigned_.err();
  EXPECT_NE(unsigned_.err().find("relay: warning: no webhook secret (--insecure-unsigned)"), std::string::npos);
  EXPECT_NE(unsigned_.err().find("relay: 0 registration(s) from " + dir + "/state/tolva/relay.json"),
            std::string::npos)
      << unsigned_.err();
  // The test never creates this directory, so its mode is the relay's doing. The mask drops the
  // file type bits of st_mode and leaves the permissions: 0700 lets only the owner in, which
  // matters because registration keys are stored in the state file.
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/state/tolva").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unsigned_.signal(SIGTERM);
  EXPECT_EQ(unsigned_.wait(), 0) << unsigned_.err();
}

// Each start here has a secret, so a refusal can only come from the missing or malformed way to
// check registrants.
TEST(ServeCommand, RefusesToStartWithoutAWayToCheckRegistrantsUnlessToldPlainly) {
  std::string dir = tolva::testing::makeTempDir("tolva-relay-serve");
  RemoveOnExit cleanup{dir};
  auto r = tolva::testing::runChild(ChildOptions{.args = {"relay", "serve", "--port", "0", "--state-file", ""},
                                                 .env = {{"TOLVA_RELAY_SECRET", "s"}}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.lastErrLine(),
            "no --forgejo-url: the relay cannot check who may register (give --forgejo-url, or --open-registrations "
            "to let anyone who reaches /register receive any repository's events)");
  // The host alone is not enough: without a scheme the value is refused at start-up and not at the
  // first registration.
  r = tolva::testing::runChild(ChildOptions{
      .args = {"relay", "serve", "--port", "0", "--state-file", "", "--forgejo-url", "forge.example"},
      .env = {{"TOLVA_RELAY_SECRET", "s"}}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.lastErrLine(), "invalid --forgejo-url \"forge.example\": expected an http or https URL");

  // Either flag is enough by itself. No server of this test listens at port 1, so the second pass
  // also shows that the relay starts serving without having reached Forgejo.
  for (const char* flag : {"--open-registrations", "--forgejo-url"}) {
    std::vector<std::string> args = {"relay", "serve", "--port", "0", "--listen", "127.0.0.1", "--state-file", "",
                                     flag};
    if (std::string(flag) == "--forgejo-url") args.push_back("http://127.0.0.1:1");
    BackgroundChild relay(ChildOptions{.args = args, .env = {{"TOLVA_RELAY_SECRET", "s"}}});
    ASSERT_TRUE(waitUntilServing(relay, relayReady())) << relay.err();
    const bool warned = relay.err().find("relay: warning: open registrations (--open-registrations): anyone who can "
                                         "reach /register receives the events of any repository") != std::string::npos;
    // Comparing the two booleans checks both directions: the warning has to be there with
    // --open-registrations and has to be absent with --forgejo-url.
    EXPECT_EQ(warned, std::string(flag) == "--open-registrations") << relay.err();
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(), 0) << relay.err();
  }
}

// Follows one registration from refusal to delivery, with a recording server on each side of the
// relay: one plays Forgejo's API, the other the registered target.
TEST(ServeCommand, ARegistrantShowsATokenAndGetsSignedDeliveries) {
  std::string dir = tolva::testing::makeTempDir("tolva-relay-serve");
  RemoveOnExit cleanup{dir};
  RecordingServer forge;
  forge.fallback({404, "404 page not found"});
  tolva::testing::serveRepositories(forge, {{"tok-alice", "ravik/tolva"}});
  const uint16_t port = tolva::testing::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  BackgroundChild relay(ChildOptions{.args = {"relay", "serve", "--port", std::to_string(port), "--listen", "127.0.0.1",
                                              "--state-file", dir + "/relay.json", "--forgejo-url", forge.baseUrl()},
                                     .env = {{"TOLVA_RELAY_SECRET", "s3cret"}}});
  ASSERT_TRUE(waitUntilServing(relay, relayReady("127.0.0.1", port))) << relay.err();
  RecordingServer listener;
  CurlHttpClient http;
  // The key is made from a 64-character string and the target's address, so the address registered
  // below has to be the same one.
  const std::string key = registrationKey(std::string(64, '5'), listener.url("/wakeup"));
  AgentRegistration reg{"ravik/tolva", 42, "", listener.url("/wakeup"), key, ""};
  // The first attempt carries no token. The same registration is sent again with only the token
  // filled in, so the token alone makes the difference between 403 and success.
  Status refused = relayCall(http, "POST", base + "/register", reg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "relay returned HTTP 403: a Forgejo token that can read ravik/tolva is required (\"token\")\n");
  reg.token = "tok-alice";
  ASSERT_TRUE(relayCall(http, "POST", base + "/register", reg));
  auto r = tolva::testing::sendDelivery(http, base + "/forgejo",
                                        testing::commentCreated("ravik/tolva", 42, "T", "carol", "/claude go"),
                                        "s3cret", "id-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(listener.waitFor("/wakeup", 1)) << relay.err();
  const auto got = listener.requestsTo("/wakeup")[0];
  // Two signatures are in play: "s3cret" covers the delivery coming in, the registration's key the
  // request going out. The check is made as a target would make it, over the method, the path
  // without host, the exact body and the timestamp header, against the current time.
  SignatureVerifier receiver;
  EXPECT_EQ(receiver
                .verify({got.header("X-Tolva-Timestamp"), got.header("X-Tolva-Signature")}, {std::string_view(key)},
                        "POST", "/wakeup", got.body, unixSeconds(std::chrono::system_clock::now()))
                .check,
            SignatureCheck::kOk);
  // The key is kept with the registration; the token nowhere.
  const std::string state = tolva::testing::readFile(dir + "/relay.json");
  EXPECT_NE(state.find(key), std::string::npos) << state;
  EXPECT_EQ(state.find("tok-alice"), std::string::npos) << state;
  // The log is held to a stricter rule than the state file: neither the token nor the key may
  // appear in it.
  EXPECT_EQ(relay.err().find("tok-alice"), std::string::npos) << relay.err();
  EXPECT_EQ(relay.err().find(key), std::string::npos) << relay.err();
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0) << relay.err();
}

TEST(ServeCommand, RegistrationsMadeBeforeARestartStillGetDeliveries) {
  // Declared before any relay, so it is destroyed after them and the directory outlives the
  // processes that use it. The other tests that start from a RelayInADirectory keep the same
  // order.
  const RelayInADirectory home;
  const std::string& dir = home.dir;
  const std::string& base = home.base;
  const ChildOptions& relayOptions = home.options;
  RecordingServer listener;
  CurlHttpClient http;
  {
    // The inner scope ends this process before the next one is started on the same port and state
    // file.
    BackgroundChild relay(relayOptions);
    ASSERT_TRUE(waitUntilServing(relay, home.ready())) << relay.err();
    ASSERT_TRUE(relayCall(http, "POST", base + "/register", {"ravik/tolva", 42, "", listener.url("/wakeup")}));
    auto r = tolva::testing::sendDelivery(http, base + "/forgejo",
                                          testing::commentCreated("ravik/tolva", 42, "T", "carol", "first"), "s3cret",
                                          "id-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(listener.waitFor("/wakeup", 1));
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(), 0) << relay.err();
  }
  BackgroundChild relay(relayOptions);
  ASSERT_TRUE(waitUntilServing(relay, home.ready())) << relay.err();
  // The second process gets no /register call, so the one registration it reports can only come
  // from the state file.
  EXPECT_NE(relay.err().find("relay: 1 registration(s) from " + dir + "/relay.json"), std::string::npos) << relay.err();
  auto r = tolva::testing::sendDelivery(http, base + "/forgejo",
                                        testing::commentCreated("ravik/tolva", 42, "T", "carol", "second"), "s3cret",
                                        "id-2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The listener lives through both runs and its record adds up: "first" is entry 0, so the wait
  // is for two requests and "second" is entry 1.
  ASSERT_TRUE(listener.waitFor("/wakeup", 2)) << relay.err();
  EXPECT_EQ(nlohmann::json::parse(listener.requestsTo("/wakeup")[1].body).value("comment", ""), "second");
  // A wrong signature is refused and logged.
  r = tolva::testing::sendDelivery(http, base + "/forgejo",
                                   testing::commentCreated("ravik/tolva", 42, "T", "mallory", "third"), "guess", "id-3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(relay.waitForErr("relay: refused delivery \"id-3\" from 127.0.0.1: wrong signature")) << relay.err();

  // An operator sees the same in GET /metrics: the accepted and the refused
  // delivery, the registration kept, nothing left waiting. The delivery
  // counts as queued until the listener's answer is in, which may come a
  // moment after the listener has recorded it.
  HttpRequest scrape;
  scrape.method = "GET";
  scrape.url = base + "/metrics";
  using tolva::testing::sampleValue;
  // This first scrape gives the variable a value that the polling lambda can overwrite; the checks
  // below then read the last scrape taken.
  Result<HttpResponse> metrics = http.send(scrape);
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(tolva::testing::eventually([&] {
    metrics = http.send(scrape);
    return metrics && sampleValue(metrics->body, "tolva_relay_queued_events") == 0;
  }));
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200) << metrics->body;
  // The counters belong to the second process: "second" makes one 200 and the wrong signature one
  // 401. The delivery made before the restart is not included, or this would be 2.
  EXPECT_EQ(sampleValue(metrics->body, R"(tolva_http_requests_total{route="/forgejo",status="200"})"), 1)
      << metrics->body;
  EXPECT_EQ(sampleValue(metrics->body, R"(tolva_http_requests_total{route="/forgejo",status="401"})"), 1);
  EXPECT_EQ(sampleValue(metrics->body, "tolva_relay_registrations"), 1);
  EXPECT_EQ(sampleValue(metrics->body, "tolva_relay_queued_events"), 0);
  tolva::testing::PromtoolVerdict verdict = tolva::testing::promtoolCheck(metrics->body);
  // A skip ends the test, so it comes after the checks that do not need promtool.
  if (!verdict.skipped.empty()) GTEST_SKIP() << verdict.skipped;
  EXPECT_EQ(verdict.exitCode, 0) << verdict.output << "\n" << metrics->body;
}

// A 200 from the relay means that the event is kept, not that the target has it. Three starts on
// the same files show this: one killed with two events waiting, one that delivers them, and one
// that finds nothing left.
TEST(ServeCommand, ADeliveryAcceptedBeforeACrashIsDeliveredAfterTheRestart) {
  const RelayInADirectory home;
  const std::string& dir = home.dir;
  const std::string& base = home.base;
  const ChildOptions& relayOptions = home.options;
  // Only the number is picked here. The address can be registered while nothing answers on it, and
  // the listener is opened on it later.
  const uint16_t listenerPort = tolva::testing::freePort();
  const std::string target = "http://127.0.0.1:" + std::to_string(listenerPort) + "/wakeup";
  CurlHttpClient http;
  {
    BackgroundChild relay(relayOptions);
    ASSERT_TRUE(waitUntilServing(relay, home.ready())) << relay.err();
    EXPECT_NE(relay.err().find("relay: 0 waiting deliveries from " + dir + "/relay-spool"), std::string::npos)
        << relay.err();
    ASSERT_TRUE(relayCall(http, "POST", base + "/register", {"ravik/tolva", 42, "", target}));
    // The listener is not up: the relay can only keep the event.
    for (const char* id : {"id-1", "id-2"}) {
      auto r = tolva::testing::sendDelivery(
          http, base + "/forgejo", testing::commentCreated("ravik/tolva", 42, "T", "carol", std::string("c-") + id),
          "s3cret", id);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << r->body;
    }
    // SIGKILL cannot be caught, so no shutdown code gets to save the queue: whatever the next
    // start finds was written while the relay was still running.
    relay.signal(SIGKILL);
    // A child ended by this signal gives -1, unlike the 0 of an orderly stop by SIGTERM.
    EXPECT_EQ(relay.wait(), -1);
  }
  RecordingServer listener(listenerPort);
  {
    BackgroundChild relay(relayOptions);
    ASSERT_TRUE(waitUntilServing(relay, home.ready())) << relay.err();
    EXPECT_NE(relay.err().find("relay: 2 waiting deliveries from " + dir + "/relay-spool"), std::string::npos)
        << relay.err();
    ASSERT_TRUE(listener.waitFor("/wakeup", 2)) << relay.err();
    const auto got = listener.requestsTo("/wakeup");
    // The events were accepted as id-1, then id-2, and the restart has to keep that order.
    EXPECT_EQ(nlohmann::json::parse(got[0].body).value("comment", ""), "c-id-1");
    EXPECT_EQ(nlohmann::json::parse(got[1].body).value("comment", ""), "c-id-2");
    // The listener records a request before the relay has its answer. Stopping in that gap could
    // leave a delivery in the spool, and the next start would not report 0, so the queue has to be
    // empty first.
    ASSERT_TRUE(tolva::testing::eventually([&] {
      return http.send(HttpRequest{.url = base + "/healthz", .timeout = 5s})->body.find("\"queued\":0") !=
             std::string::npos;
    }));
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(), 0) << relay.err();
  }
  // Delivered once: the next start has nothing waiting.
  BackgroundChild relay(relayOptions);
  ASSERT_TRUE(waitUntilServing(relay, home.ready())) << relay.err();
  EXPECT_NE(relay.err().find("relay: 0 waiting deliveries from " + dir + "/relay-spool"), std::string::npos)
      << relay.err();
  // Leaves time for an unwanted third request to show up; without the pause the count could be
  // read before a repeat arrives.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(listener.requestsTo("/wakeup").size(), 2u);
}

// First the target is away and two events pile up, then it returns and gets both, then a crash
// follows and the same comments come in again. The last step must produce no request at all.
TEST(ServeCommand, HoldsEventsForATargetThatIsAwayAndKnowsRepeatsAfterACrash) {
  // The test-only knob: pauses of 50 ms doubling up to 200 ms, not the
  // default 0.5 s up to a minute. It is not in the help.
  const RelayInADirectory home({"--retry-timing-for-tests", "50,200"});
  const std::string& base = home.base;
  const ChildOptions& relayOptions = home.options;
  const uint16_t listenerPort = tolva::testing::freePort();
  const std::string target = "http://127.0.0.1:" + std::to_string(listenerPort) + "/wakeup";
  auto help = tolva::testing::runChild(ChildOptions{.args = {"relay", "serve", "--help"}});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--spool-file"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("retry-timing"), std::string::npos) << help.out;
  // A single number is refused: the flag wants both the first pause and the longest one, as in
  // "50,200".
  auto bad = tolva::testing::runChild(tolva::testing::openRelay({"--retry-timing-for-tests", "500"}));
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.lastErrLine(), "invalid --retry-timing-for-tests \"500\": want FIRST_MS,MAX_MS");

  CurlHttpClient http;
  const auto first = testing::commentCreated("ravik/tolva", 42, "T", "carol", "c-1");
  const auto second = testing::commentCreated("ravik/tolva", 42, "T", "carol", "c-2");
  {
    BackgroundChild relay(relayOptions);
    ASSERT_TRUE(waitUntilServing(relay, home.ready())) << relay.err();
    ASSERT_TRUE(relayCall(http, "POST", base + "/register", {"ravik/tolva", 42, "", target}));
    for (const auto& [delivery, id] : {std::pair{first, "id-1"}, std::pair{second, "id-2"}}) {
      auto r = tolva::testing::sendDelivery(http, base + "/forgejo", delivery, "s3cret", id);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << r->body;
    }
    // Away for many attempts (the old relay gave up after two minutes of
    // them): both still wait.
    ASSERT_TRUE(relay.waitForErr("(attempt 6)")) << relay.err();
    // By the sixth attempt the nominal pauses of 50, 100, 200, 200 and 200 ms add up to about 750
    // ms. Both events have the same address, so two are queued but only one target is waiting. The
    // default of -1 makes a missing field fail the check.
    auto health = nlohmann::json::parse(http.send(HttpRequest{.url = base + "/healthz", .timeout = 5s})->body);
    EXPECT_EQ(health.value("queued", -1), 2);
    EXPECT_EQ(health.value("waiting_targets", -1), 1);
    // Lives only to the end of this block, which frees the port for a second listener. That one
    // starts with an empty record, so it shows only what is sent after the crash.
    RecordingServer listener(listenerPort);
    ASSERT_TRUE(listener.waitFor("/wakeup", 2, 5s)) << relay.err();
    const auto got = listener.requestsTo("/wakeup");
    EXPECT_EQ(nlohmann::json::parse(got[0].body).value("comment", ""), "c-1");
    EXPECT_EQ(nlohmann::json::parse(got[1].body).value("comment", ""), "c-2");
    // With the queue empty before the kill, the next start has nothing to resend. What is tested
    // from there on is the memory of deliveries already made.
    ASSERT_TRUE(tolva::testing::eventually([&] {
      return http.send(HttpRequest{.url = base + "/healthz", .timeout = 5s})->body.find("\"queued\":0") !=
             std::string::npos;
    }));
    relay.signal(SIGKILL);
    EXPECT_EQ(relay.wait(), -1);
  }
  // After the crash, the same comments under their ids or new ones are known.
  RecordingServer listener(listenerPort);
  BackgroundChild relay(relayOptions);
  ASSERT_TRUE(waitUntilServing(relay, home.ready())) << relay.err();
  // The first pair repeats a known id; the second brings a known comment under a new id, which a
  // comparison of ids alone would let through.
  for (const auto& [delivery, id] : {std::pair{first, "id-1"}, std::pair{second, "id-2-replayed"}}) {
    auto r = tolva::testing::sendDelivery(http, base + "/forgejo", delivery, "s3cret", id);
    ASSERT_TRUE(r);
    // A repeat is answered with 200 like a new delivery; only the body tells the two apart.
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, "duplicate delivery, already passed on\n");
  }
  EXPECT_TRUE(relay.waitForErr("relay: duplicate delivery \"id-2-replayed\" (same comment")) << relay.err();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(listener.requestsTo("/wakeup").empty());
}

// The rule under test is that a delivery answered with 200 reaches the target at least once,
// wherever a kill falls. Six relays are killed in the middle of traffic, and a seventh is left
// alone to empty the queue.
TEST(ServeCommand, EveryAcknowledgedDeliveryArrivesThroughKillsAtRandomPoints) {
  const RelayInADirectory home({"--retry-timing-for-tests", "20,100"});
  const std::string& base = home.base;
  const ChildOptions& relayOptions = home.options;
  RecordingServer listener;
  CurlHttpClient http;
  std::vector<std::string> acknowledged;
  std::mt19937 random(std::random_device{}());
  // Counts on across the rounds, so no text or id is used twice. A reused one could be taken for a
  // duplicate and never reach the listener.
  int next = 0;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    BackgroundChild relay(relayOptions);
    ASSERT_TRUE(waitUntilServing(relay, home.ready())) << relay.err();
    // From the second round on, the relay starts on files left by a kill, possibly cut off in the
    // middle of a write.
    EXPECT_EQ(relay.err().find("torn or damaged"), std::string::npos) << relay.err();
    // Registered once only: the later rounds depend on the registration surviving each kill.
    if (round == 0) {
      ASSERT_TRUE(relayCall(http, "POST", base + "/register", {"ravik/tolva", 42, "", listener.url("/w")}));
    }
    // A stream of comments from two senders, cut by a kill -9 at a random point.
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < 2; ++s) {
      // Both threads use next, acknowledged, mu and stop by reference. The lock covers the counter
      // and the list but not the sending, so requests from the two senders can overlap.
      senders.emplace_back([&] {
        CurlHttpClient own;
        while (!stop) {
          std::string text;
          {
            std::lock_guard lock(mu);
            text = "c-" + std::to_string(next++);
          }
          auto r = tolva::testing::sendDelivery(own, base + "/forgejo",
                                                testing::commentCreated("ravik/tolva", 42, "T", "carol", text),
                                                "s3cret", "id-" + text);
          // Noted only once the 200 is in hand. A request cut off by the kill may or may not have
          // been kept by the relay; it is left out of the list, so either outcome passes.
          if (r && r->status == 200) {
            std::lock_guard lock(mu);
            acknowledged.push_back(text);
          }
          if (!r) return;  // the relay is gone
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 300)(random)));
    // The kill comes before the stop flag so that it lands while the senders are still busy. The
    // other way round, they could have finished and the relay would be idle.
    relay.signal(SIGKILL);
    stop = true;
    // The threads hold references to mu and stop, which end with this round, so they have to be
    // joined before the loop body is left.
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(relay.wait(), -1);
  }
  BackgroundChild relay(relayOptions);
  ASSERT_TRUE(waitUntilServing(relay, home.ready())) << relay.err();
  // Events left over from several rounds may still be waiting, hence the longer limit of 30 s.
  ASSERT_TRUE(tolva::testing::eventually([&] {
    auto h = http.send(HttpRequest{.url = base + "/healthz", .timeout = 5s});
    return h && h->body.find("\"queued\":0,") != std::string::npos;
  }, 30s)) << relay.err();
  // A set, because repeats are allowed: a kill after the listener got a request but before the
  // relay noted it can lead to a second one.
  std::set<std::string> arrived;
  for (const auto& r : listener.requestsTo("/w")) arrived.insert(nlohmann::json::parse(r.body).value("comment", ""));
  // Without a minimum, a run in which nothing was acknowledged would pass the loop below without
  // checking anything.
  ASSERT_GT(acknowledged.size(), 10u);
  for (const std::string& text : acknowledged) EXPECT_TRUE(arrived.contains(text)) << text << " was acknowledged";
  std::printf("%zu deliveries acknowledged over %d kills, %zu requests at the listener\n", acknowledged.size(),
              kRounds, listener.requestsTo("/w").size());
}

}  // namespace
}  // namespace tolva::relay
