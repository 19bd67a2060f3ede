// Every /claude comment acted on exactly once, with the real relay,
// dispatcher and wakeup listener, while pieces are down, asleep, killed or
// sent the same comment again. The forge is a fake that keeps the comments,
// lists them as Forgejo does and sends them as signed webhooks.
//
// The dispatcher and the listener register callback URLs with their LAN
// address and the relay really calls them, so each flow runs inside a private
// network namespace (see fakes/private_network.h).
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "dispatcher/state_file.h"
#include "fakes/comment_forge.h"
#include "fakes/forgejo_webhooks.h"
#include "fakes/polling.h"
#include "fakes/private_network.h"
#include "fakes/service_process.h"
#include "fakes/tolva_process.h"
#include "fakes/workstation_ports.h"
#include "support/http_client.h"

namespace tolva::dispatcher {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

constexpr const char* kRepo = "ravik/tolva";
constexpr const char* kSlot = "tolva-slot-1";

// The outer half of each flow: re-runs it inside a private network.
void runInside(const std::string& inner, std::chrono::milliseconds limit) {
  tolva::testing::ChildResult r;
  tolva::testing::expectPassesInPrivateNetwork("CatchUpEndToEndInNamespace." + inner, limit, 1, &r);
  if (size_t at = r.out.find("kill rounds "); at != std::string::npos) {
    std::cout << r.out.substr(at, r.out.find('\n', at) - at) << "\n";
  }
}

TEST(CatchUpEndToEnd, RelayDownWhileCommentsAreMade) { runInside("RelayDownWhileCommentsAreMade", 60s); }
TEST(CatchUpEndToEnd, DispatcherAsleepPastTheRelaysOldWindow) {
  runInside("DispatcherAsleepPastTheRelaysOldWindow", 90s);
}
TEST(CatchUpEndToEnd, TheSameCommentArrivingAgain) { runInside("TheSameCommentArrivingAgain", 60s); }
TEST(CatchUpEndToEnd, KillsDuringAStreamOfComments) {
  // About an eighth of a second a round, and the start and the checks.
  const char* env = std::getenv("TOLVA_CATCH_UP_E2E_ROUNDS");
  const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 200;
  runInside("KillsDuringAStreamOfComments", 60s + std::chrono::milliseconds(250) * rounds);
}

#define INSIDE_ONLY()                                                                          \
  if (!tolva::testing::insidePrivateNetwork()) {                                              \
    GTEST_SKIP() << "runs only inside the private network namespace that CatchUpEndToEnd.* sets up"; \
  }                                                                                            \
  tolva::testing::setUpPrivateNetwork({"10.77.0.2"})

// Whether `relay serve` takes registrations only with a token unless told
// otherwise (--open-registrations).
bool relayHasOpenRegistrations() {
  auto help = tolva::testing::runChild(ChildOptions{.args = {"relay", "serve", "--help"}});
  return help.out.find("--open-registrations") != std::string::npos;
}

// The relay, one slot's listener and the dispatcher, over the fake forge.
// They share one workstation configuration directory (its secret, where
// there is one) under the test's own directory.
struct Stack {
  Stack() : work(tolva::testing::makeTempDir("tolva-catch-up-e2e")), cleanup{work} {
    std::filesystem::create_directories(work + "/" + kSlot);
    std::filesystem::create_directories(work + "/config");
    env = {{"XDG_CONFIG_HOME", work + "/config"}};
  }

  void startRelay() {
    static const bool open = relayHasOpenRegistrations();
    std::vector<std::string> args = {"relay", "serve", "--port", "18080", "--state-file", work + "/relay.json",
                                     "--retry-timing-for-tests", "50,200"};
    if (open) args.push_back("--open-registrations");
    auto relayEnv = env;
    relayEnv["TOLVA_RELAY_SECRET"] = kWebhookSecret;
    if (relay) earlierLogs += "--- relay (ended)\n" + relay->err();
    relay = std::make_unique<BackgroundChild>(ChildOptions{.args = args, .env = relayEnv});
    ASSERT_TRUE(waitUntilServing(*relay, relayReady("0.0.0.0", 18080))) << relay->err();
  }
  void startSlot() {
    slot = std::make_unique<BackgroundChild>(
        ChildOptions{.args = {"agent", "wakeup", "--all", "--repo", kRepo, "--relay", kRelay, "--log-file",
                              work + "/slot.log", "--events", "dispatch"},
                     .env = env,
                     .cwd = work + "/" + kSlot});
    ASSERT_TRUE(slot->waitForErr("wakeup listener ready on :19999")) << slot->err();
  }
  void startDispatcher(const std::string& interval = "1s") {
    if (dispatcher) earlierLogs += "--- dispatcher (ended)\n" + dispatcher->err();
    dispatcher = std::make_unique<BackgroundChild>(ChildOptions{
        .args = {"dispatcher", "run", "--repo", kRepo, "--relay", kRelay, "--port", "18081", "--slot",
                 std::string(kSlot) + "=http://127.0.0.1:19999", "--forgejo-url", forge.baseUrl(),
                 "--forgejo-token", "t", "--state-file", work + "/state.json", "--catch-up-interval", interval},
        .env = env,
        .cwd = work});
    ASSERT_TRUE(waitUntilServing(*dispatcher, dispatcherReady(18081))) << dispatcher->err();
  }
  void startAll(const std::string& interval = "1s") {
    startRelay();
    startSlot();
    startDispatcher(interval);
    // The first start sets the mark; comments made from now on are read.
    ASSERT_TRUE(dispatcher->waitForErr("dispatcher: catch-up: first start on repo=ravik/tolva")) << dispatcher->err();
  }

  // Forgejo's webhook for the comment, through the relay.
  Result<HttpResponse> send(const CommentForge::Comment& c, const std::string& deliveryId) {
    return tolva::testing::sendDelivery(http, kRelay + "/forgejo", forge.delivery(c), kWebhookSecret, deliveryId);
  }

  // The intents of the dispatch messages the slot's listener wrote, in order.
  std::vector<std::string> dispatched() const {
    std::vector<std::string> out;
    const std::string log = tolva::testing::readFile(work + "/slot.log");
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) break;  // a line still being written
      const std::string line = log.substr(at, end - at);
      at = end + 1;
      if (!line.starts_with("WAKEUP ")) continue;
      nlohmann::json m = nlohmann::json::parse(line.substr(7), nullptr, false);
      if (m.is_object() && m.value("event", "") == "dispatch") out.push_back(m.value("intent", ""));
    }
    return out;
  }
  // The intents the acknowledgements name, in order.
  std::vector<std::string> acknowledged() const {
    std::vector<std::string> out;
    for (const auto& a : forge.acks()) {
      for (const std::string marker : {"I'll get started on: ", "received your follow-up: "}) {
        if (size_t at = a.body.find(marker); at != std::string::npos) out.push_back(a.body.substr(at + marker.size()));
      }
    }
    return out;
  }

  std::string work;
  RemoveOnExit cleanup;
  std::map<std::string, std::string> env;
  CommentForge forge{kRepo};
  CurlHttpClient http;
  std::unique_ptr<BackgroundChild> relay, slot, dispatcher;
  std::string earlierLogs;  // of the relays and dispatchers that were replaced

  // Every log so far, for a failure's message.
  std::string logs() const {
    return earlierLogs + "--- relay\n" + (relay ? relay->err() : "") + "--- dispatcher\n" +
           (dispatcher ? dispatcher->err() : "") + "--- state file\n" +
           tolva::testing::readFile(work + "/state.json") + "\n";
  }
};

std::map<std::string, int> counts(const std::vector<std::string>& items) {
  std::map<std::string, int> out;
  for (const std::string& i : items) ++out[i];
  return out;
}

// Forgejo sends each webhook once: what it could not deliver while the relay
// was down reaches the dispatcher through its catch-up; a comment delivered
// once the relay is back is not dispatched a second time by the catch-up.
TEST(CatchUpEndToEndInNamespace, RelayDownWhileCommentsAreMade) {
  INSIDE_ONLY();
  Stack s;
  s.startAll();
  s.relay->signal(SIGTERM);
  ASSERT_EQ(s.relay->wait(), 0) << s.relay->err();

  auto one = s.forge.comment(5, "alice", "/claude step 1");
  EXPECT_FALSE(s.send(one, "d-1")) << "the relay is down";
  auto two = s.forge.comment(5, "bob", "/claude step 2");
  EXPECT_FALSE(s.send(two, "d-2"));
  s.startRelay();
  auto three = s.forge.comment(5, "alice", "/claude step 3");
  auto sent = s.send(three, "d-3");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200) << sent->body;

  ASSERT_TRUE(eventually([&] { return s.dispatched().size() >= 3 && s.acknowledged().size() >= 3; }, 15s))
      << s.dispatcher->err();
  // Two more catch-up runs find nothing to do.
  std::this_thread::sleep_for(2500ms);
  const std::map<std::string, int> once = {{"step 1", 1}, {"step 2", 1}, {"step 3", 1}};
  EXPECT_EQ(counts(s.dispatched()), once) << s.dispatcher->err();
  EXPECT_EQ(counts(s.acknowledged()), once);
  for (const auto& c : {one, two}) {
    EXPECT_NE(s.dispatcher->err().find(fmt::format("dispatcher: catch-up: handled comment {} on issue={} "
                                                   "repo=ravik/tolva (not delivered by the relay)",
                                                   c.id, c.issue)),
              std::string::npos)
        << s.dispatcher->err();
  }
  // Counted for the operator.
  Result<HttpResponse> catchUp = s.http.send(HttpRequest{.url = "http://127.0.0.1:18081/catch-up", .timeout = 5s});
  ASSERT_TRUE(catchUp);
  nlohmann::json v = nlohmann::json::parse(catchUp->body, nullptr, false);
  EXPECT_GE(v.value("caught_up", int64_t{0}), 2) << catchUp->body;
}

// A laptop that sleeps: the dispatcher is stopped (SIGSTOP) for longer than a
// delivery attempt lasts, the relay keeps trying (fast, with its test knob)
// and delivers once it answers again. The request the dispatcher had already
// read when it stopped comes in twice (its stale connection, and the relay's
// retry) and is acted on once.
TEST(CatchUpEndToEndInNamespace, DispatcherAsleepPastTheRelaysOldWindow) {
  INSIDE_ONLY();
  Stack s;
  // No catch-up run but the one at start: the relay alone delivers, in order.
  s.startAll("1h");
  s.dispatcher->signal(SIGSTOP);
  std::vector<CommentForge::Comment> made;
  for (int i = 1; i <= 3; ++i) {
    made.push_back(s.forge.comment(5, "alice", "/claude step " + std::to_string(i)));
    auto sent = s.send(made.back(), "d-" + std::to_string(i));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200) << sent->body;
  }
  // Longer than one delivery attempt (10 s): the relay gives it up and retries.
  std::this_thread::sleep_for(11500ms);
  EXPECT_TRUE(tolva::testing::readFile(s.work + "/slot.log").empty());
  s.dispatcher->signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return s.dispatched().size() >= 3 && s.acknowledged().size() >= 3; }, 20s))
      << s.dispatcher->err() << s.relay->err();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s.dispatched(), (std::vector<std::string>{"step 1", "step 2", "step 3"})) << s.dispatcher->err();
  EXPECT_EQ(s.acknowledged(), (std::vector<std::string>{"step 1", "step 2", "step 3"}));
}

// The same comment delivered twice, replayed by Forgejo under a new delivery
// id, delivered after a relay restart and handed to the dispatcher directly:
// one dispatch, one acknowledgement.
TEST(CatchUpEndToEndInNamespace, TheSameCommentArrivingAgain) {
  INSIDE_ONLY();
  Stack s;
  s.startAll();
  auto c = s.forge.comment(5, "alice", "/claude fix it");
  for (const char* id : {"d-1", "d-1", "d-2"}) {
    auto sent = s.send(c, id);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200) << sent->body;
  }
  ASSERT_TRUE(eventually([&] { return !s.dispatched().empty(); }, 10s)) << s.dispatcher->err();
  s.relay->signal(SIGTERM);
  ASSERT_EQ(s.relay->wait(), 0);
  s.startRelay();
  auto sent = s.send(c, "d-3");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200) << sent->body;
  // As a relay that knows nothing of the earlier deliveries would pass it on
  // (a dispatcher that takes only signed deliveries refuses it unsigned).
  nlohmann::json event = {{"event", "issue_comment"}, {"repo", kRepo},       {"issue", 5},
                          {"user", "alice"},          {"comment", c.body}, {"comment_id", c.id}};
  Result<HttpResponse> direct = s.http.send(HttpRequest{.method = "POST",
                                                        .url = "http://127.0.0.1:18081/wakeup",
                                                        .headers = {{"Content-Type", "application/json"}},
                                                        .body = event.dump(),
                                                        .timeout = 10s});
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->status == 200 || direct->status == 401) << direct->status << " " << direct->body;
  if (direct->status == 200) {
    ASSERT_TRUE(s.dispatcher->waitForErr(
        fmt::format("dispatcher: comment {} on issue=5 repo=ravik/tolva already handled", c.id)))
        << s.dispatcher->err();
  }
  std::this_thread::sleep_for(2500ms);  // and the catch-up runs twice meanwhile
  EXPECT_EQ(s.dispatched(), std::vector<std::string>{"fix it"});
  EXPECT_EQ(s.acknowledged(), std::vector<std::string>{"fix it"});
}

// kill -9 of the relay and of the dispatcher at random moments while comments
// stream in (each also sent as a webhook, which fails while the relay is
// down). What is checked, "exactly once" across a kill:
//   - no comment is acknowledged twice, and none is acknowledged without
//     having been dispatched;
//   - every comment is dispatched, and recorded as handled in the state file;
//   - a comment is dispatched more than once only when the dispatcher was
//     killed between handing it to the slot and saving that it did: at most
//     one extra dispatch per dispatcher kill in all;
//   - a comment goes without its acknowledgement only when the dispatcher was
//     killed between that save and the comment's post: at most one per kill.
// A round is one kill -9 (of the relay or the dispatcher, at random) and the
// restart; comments stream in all along. TOLVA_CATCH_UP_E2E_ROUNDS sets the
// number of rounds (default 200).
TEST(CatchUpEndToEndInNamespace, KillsDuringAStreamOfComments) {
  INSIDE_ONLY();
  int rounds = 200;
  if (const char* env = std::getenv("TOLVA_CATCH_UP_E2E_ROUNDS"); env != nullptr && std::atoi(env) > 0) {
    rounds = std::atoi(env);
  }
  Stack s;
  s.startAll();
  std::mt19937 rng(std::random_device{}());
  std::atomic<bool> streaming{true};
  std::atomic<int> relayKills{0}, dispatcherKills{0};
  // The killer's own engine, seeded here: the stream below draws from rng.
  const auto killerSeed = rng();
  std::thread killer([&] {
    std::mt19937 r(killerSeed);
    for (int round = 0; round < rounds; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + r() % 60));
      if (r() % 2 == 0) {
        s.relay->signal(SIGKILL);
        s.relay->wait();
        ++relayKills;
        std::this_thread::sleep_for(std::chrono::milliseconds(r() % 100));
        s.startRelay();
      } else {
        s.dispatcher->signal(SIGKILL);
        s.dispatcher->wait();
        ++dispatcherKills;
        std::this_thread::sleep_for(std::chrono::milliseconds(r() % 100));
        s.startDispatcher();
      }
      if (::testing::Test::HasFatalFailure()) break;
    }
    streaming = false;
  });
  std::vector<CommentForge::Comment> made;
  for (int i = 1; streaming; ++i) {
    made.push_back(s.forge.comment(5, "alice", "/claude step " + std::to_string(i)));
    (void)s.send(made.back(), "d-" + std::to_string(i));  // fails while the relay is down
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
  }
  killer.join();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  std::set<std::string> all;
  for (const auto& c : made) all.insert(c.body.substr(std::string("/claude ").size()));
  ASSERT_TRUE(eventually(
      [&] {
        auto d = counts(s.dispatched());
        return std::all_of(all.begin(), all.end(), [&](const std::string& i) { return d.contains(i); });
      },
      30s))
      << [&] {
           auto d = counts(s.dispatched());
           std::string missing;
           for (const auto& c : made) {
             if (!d.contains(c.body.substr(std::string("/claude ").size()))) {
               missing += fmt::format(" {} (id {}, made {})", c.body, c.id, c.created.rfc3339());
             }
           }
           return "not every comment was dispatched; missing:" + missing + "\n" + s.logs();
         }();
  std::this_thread::sleep_for(2500ms);  // late duplicates would show now

  const auto dispatches = counts(s.dispatched());
  const auto acks = counts(s.acknowledged());
  int extraDispatches = 0;
  for (const auto& [intent, n] : dispatches) extraDispatches += n - 1;
  int missingAcks = 0;
  for (const std::string& intent : all) {
    EXPECT_TRUE(dispatches.contains(intent)) << intent;
    const int a = acks.contains(intent) ? acks.at(intent) : 0;
    EXPECT_LE(a, 1) << intent << " acknowledged twice";
    missingAcks += a == 0 ? 1 : 0;
  }
  for (const auto& [intent, n] : acks) EXPECT_TRUE(dispatches.contains(intent)) << intent << ": ack, no dispatch";
  EXPECT_LE(extraDispatches, dispatcherKills.load()) << "dispatcher kills: " << dispatcherKills;
  EXPECT_LE(missingAcks, dispatcherKills.load()) << "dispatcher kills: " << dispatcherKills;

  // The state: one whole file, every comment of the stream recorded as handled.
  Result<PersistedState> state = decodeState(tolva::testing::readFile(s.work + "/state.json"));
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->handled);
  std::set<int64_t> handled;
  for (const auto& h : *state->handled) handled.insert(h.id);
  for (const auto& c : made) EXPECT_TRUE(handled.contains(c.id)) << c.id;
  ASSERT_TRUE(state->slots);
  EXPECT_EQ(state->slots->at(kSlot).assignedIssue, 5);
  std::cout << "kill rounds " << rounds << ", comments " << made.size() << ", relay kills " << relayKills << ", dispatcher kills " << dispatcherKills
            << ", extra dispatches " << extraDispatches << ", missing acknowledgements " << missingAcks << "\n";
}

}  // namespace
}  // namespace tolva::dispatcher
