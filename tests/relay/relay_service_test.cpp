// The relay's endpoints over real HTTP on loopback: registrations, signed
// webhook deliveries, and who may use which route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "fakes/forgejo_repo_access.h"
#include "fakes/forgejo_webhooks.h"
#include "fakes/polling.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"
#include "relay/captured_log.h"
#include "relay/relay_service.h"
#include "relay/webhook_signature.h"
#include "relay/webhook_translation.h"
#include "support/request_signature.h"
#include "support/time_point.h"

namespace tolva::relay {
namespace {

using namespace std::chrono_literals;
using tolva::testing::RecordingServer;

constexpr const char* kSecret = "webhook-secret";

// Registrations as the tests of delivery make them: from loopback, for any
// address, without a token.
RelayConfig openConfig() {
  RelayConfig config;
  config.openRegistrations = true;
  config.allowAnyTarget = true;
  return config;
}

struct Relay {
  explicit Relay(std::string secret = kSecret, RelayConfig config = openConfig(), DeliverySpool* spool = nullptr) {
    config.secret = std::move(secret);
    service = std::make_unique<RelayService>(std::move(config), store, http, logger, spool);
    server.routes(relayRoutes(*service));
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
    thread = std::thread([this] { (void)server.serve(); });
  }
  ~Relay() {
    server.close();
    thread.join();
    service->stop();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }

  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    Result<HttpResponse> r = http.send(HttpRequest{.method = method, .url = url(path),
                                                   .headers = {{"Content-Type", "application/json"}},
                                                   .body = body, .timeout = 5s});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  HttpResponse registers(const AgentRegistration& reg, const std::string& method = "POST") {
    return call(method, "/register", agentRegistrationJson(reg));
  }
  HttpResponse forge(const testing::ForgejoDelivery& d, const std::string& id, const std::string& secret = kSecret,
                     const std::string& signature = "") {
    Result<HttpResponse> r = testing::sendDelivery(http, url("/forgejo"), d, secret, id, signature);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }

  CapturedLog log;
  Logger& logger = log.logger;
  RegistrationStore store{"", logger};
  CurlHttpClient http;
  std::unique_ptr<RelayService> service;
  HttpServer server;
  std::thread thread;
};

// A delivery spool in a temporary directory of its own, opened.
struct TemporarySpool {
  explicit TemporarySpool(SpoolLimits limits = {}) : spool(dir + "/spool", log.logger, limits) { spool.open(); }

  const std::string dir = tolva::testing::makeTempDir("tolva-relay-spool");
  tolva::testing::RemoveOnExit cleanup{dir};
  CapturedLog log;
  DeliverySpool spool;
};

// A relay over the spool in `dir`, holding what the spool held when it
// started, as a relay process does.
struct SpoolAfterAStart {
  explicit SpoolAfterAStart(const std::string& dir)
      : spool(dir + "/spool", log.logger), start(spool.open()), relay(kSecret, openConfig(), &spool) {
    relay.service->restore(std::move(start));
  }

  CapturedLog log;
  DeliverySpool spool;
  SpoolContents start;
  Relay relay;
};

TEST(RelayService, AnswersWrongMethods405) {
  Relay relay;
  struct Case {
    std::string method, path;
    int status;
  };
  const Case cases[] = {{"GET", "/register", 405},     {"PUT", "/register", 405},  {"GET", "/forgejo", 405},
                        {"POST", "/registrations", 405}, {"GET", "/healthz", 200}, {"POST", "/healthz", 200},
                        {"GET", "/nothing", 404}};
  for (const Case& c : cases) {
    HttpResponse r = relay.call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(r.body, "method not allowed\n");
    }
  }
}

TEST(RelayService, RegistersListsAndRemoves) {
  Relay relay;
  const AgentRegistration reg{"ravik/tolva", 42, "", "http://10.0.0.2:19999/wakeup"};
  EXPECT_EQ(relay.registers(reg).status, 200);
  EXPECT_EQ(relay.registers(reg).status, 200);
  HttpResponse list = relay.call("GET", "/registrations");
  EXPECT_EQ(list.body,
            R"([{"repo":"ravik/tolva","issue":42,"url":"http://10.0.0.2:19999/wakeup","signed":false,"queued":0,"delivered":0,"failed":0,"dropped":0,"waiting":0}])"
            "\n");
  EXPECT_EQ(relay.registers(reg, "DELETE").status, 200);
  HttpResponse gone = relay.registers(reg, "DELETE");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "registration not found\n");
  HttpResponse bad = relay.call("POST", "/register", R"({"repo":"ravik/tolva","url":"file:///etc/passwd"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid registration: invalid url \"file:///etc/passwd\": the scheme must be http or https\n");
  HttpResponse big = relay.call("POST", "/register", std::string(kRegisterBodyLimit + 1, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(relay.call("GET", "/registrations").body, "[]\n");
}

TEST(RelayService, MasksRegistrationPasswordsInListsAndLogLines) {
  Relay relay;
  RecordingServer listener;
  const std::string url = "http://bob:pw-secret@127.0.0.1:" + std::to_string(listener.port()) + "/wakeup";
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", url}).status, 200);
  listener.fallback({500, "down"});
  ASSERT_EQ(relay.forge(testing::commentCreated("ravik/tolva", 1, "T", "carol", "hi"), "d-1").status, 200);
  ASSERT_TRUE(listener.waitFor("/wakeup", 1));
  ASSERT_TRUE(tolva::testing::eventually([&] { return relay.log.all().find("retrying in") != std::string::npos; }));
  EXPECT_EQ(relay.registers({"ravik/tolva", 0, "", url}, "DELETE").status, 200);
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", url}).status, 200);
  const std::string list = relay.call("GET", "/registrations").body;
  EXPECT_NE(list.find("bob:xxxxx@127.0.0.1"), std::string::npos) << list;
  const std::string log = relay.log.all();
  EXPECT_NE(log.find("relay: registered "), std::string::npos) << log;
  EXPECT_NE(log.find("relay: deregistered "), std::string::npos) << log;
  EXPECT_NE(log.find("bob:xxxxx@"), std::string::npos) << log;
  EXPECT_EQ(list.find("pw-secret"), std::string::npos) << list;
  EXPECT_EQ(log.find("pw-secret"), std::string::npos) << log;
}

TEST(RelayService, ADeliveryTheSpoolCannotKeepIsRefusedAndTakenWhenSentAgain) {
  // Room for the header only.
  TemporarySpool spooled(SpoolLimits{.maxFileBytes = 64});
  const std::string& dir = spooled.dir;
  Relay relay(kSecret, openConfig(), &spooled.spool);
  RecordingServer listener;
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", listener.url("/wakeup")}).status, 200);
  const auto comment = testing::commentCreated("ravik/tolva", 1, "T", "carol", "a comment longer than the room left");
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpResponse r = relay.forge(comment, "d-1");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.body, "delivery not saved\n");
  }
  EXPECT_NE(relay.log.all().find("relay: refused delivery \"d-1\": spool: " + dir + "/spool is full"),
            std::string::npos)
      << relay.log.all();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(listener.requestsTo("/wakeup").empty());
}

TEST(RelayService, PassesSignedDeliveriesToMatchingRegistrationsOnly) {
  Relay relay;
  RecordingServer listeners;
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", listeners.url("/all")}).status, 200);
  ASSERT_EQ(relay.registers({"ravik/tolva", 42, "", listeners.url("/issue42")}).status, 200);
  ASSERT_EQ(relay.registers({"ravik/tolva", 7, "", listeners.url("/issue7")}).status, 200);
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "feat/x", listeners.url("/branch")}).status, 200);

  const auto comment = testing::commentCreated("ravik/tolva", 42, "Crash", "carol", "/claude fix it");
  HttpResponse r = relay.forge(comment, "d-1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "issue_comment for 2 registration URL(s)\n");
  ASSERT_TRUE(listeners.waitFor("/issue42", 1));
  ASSERT_TRUE(listeners.waitFor("/all", 1));
  const std::string expected = encodeEvent(*translateWebhook({comment.event, comment.eventType}, comment.body));
  EXPECT_EQ(listeners.requestsTo("/all")[0].body, expected);
  EXPECT_EQ(listeners.requestsTo("/issue42")[0].body, expected);

  EXPECT_EQ(relay.forge(testing::actionRunEnded("ravik/tolva", "feat/x", "failure"), "d-2").status, 200);
  ASSERT_TRUE(listeners.waitFor("/branch", 1));
  ASSERT_TRUE(listeners.waitFor("/all", 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(listeners.requestsTo("/issue7").empty());
  EXPECT_EQ(listeners.requestsTo("/issue42").size(), 1u);
  EXPECT_EQ(listeners.requestsTo("/branch").size(), 1u);
}

TEST(RelayService, RefusesUnsignedOrWronglySignedDeliveries) {
  Relay relay;
  RecordingServer listener;
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", listener.url("/w")}).status, 200);
  const auto comment = testing::commentCreated("ravik/tolva", 1, "T", "mallory", "/claude delete everything");
  const std::string right = webhookSignature(kSecret, comment.body);
  std::string oneByteOff = right;
  oneByteOff[10] = oneByteOff[10] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string secret;     // what the sender signs with
    std::string signature;  // sent instead, when not empty
    std::string reply;
  };
  const Case cases[] = {
      {"no signature", "", "", "missing signature\n"},
      {"another secret", "not-the-secret", "", "invalid signature\n"},
      {"one digit changed", kSecret, oneByteOff, "invalid signature\n"},
      {"the sha256= form", kSecret, "sha256=" + right, "invalid signature\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    HttpResponse r = relay.forge(comment, "bad-" + std::to_string(n++), c.secret, c.signature);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // The body changed by one byte after signing.
  auto tampered = comment;
  tampered.body[tampered.body.find("everything")] = 'E';
  EXPECT_EQ(relay.forge(tampered, "bad-body", kSecret, right).status, 401);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(listener.requests().empty());
  // A refused delivery id is not remembered: the real one still passes.
  EXPECT_EQ(relay.forge(comment, "bad-0").status, 200);
  EXPECT_TRUE(listener.waitFor("/w", 1));
}

TEST(RelayService, PassesARedeliveredDeliveryOnOnce) {
  Relay relay;
  RecordingServer listener;
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", listener.url("/w")}).status, 200);
  const auto comment = testing::commentCreated("ravik/tolva", 5, "T", "carol", "/claude go");
  EXPECT_EQ(relay.forge(comment, "7d3f-uuid").status, 200);
  HttpResponse again = relay.forge(comment, "7d3f-uuid");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "duplicate delivery, already passed on\n");
  // Replayed under a new delivery id (Forgejo's "Replay", or a captured
  // copy): the same comment, not passed on again.
  HttpResponse replayed = relay.forge(comment, "8e40-uuid");
  EXPECT_EQ(replayed.status, 200);
  EXPECT_EQ(replayed.body, "duplicate delivery, already passed on\n");
  // Another comment is another delivery.
  EXPECT_EQ(relay.forge(testing::commentCreated("ravik/tolva", 5, "T", "carol", "/claude more"), "9a51-uuid").status,
            200);
  ASSERT_TRUE(listener.waitFor("/w", 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listener.requests().size(), 2u);
  const std::string text = relay.log.all();
  EXPECT_NE(text.find("relay: duplicate delivery \"7d3f-uuid\" (same delivery id as an earlier one) not passed on"),
            std::string::npos)
      << text;
  const int64_t commentId = nlohmann::json::parse(comment.body)["comment"]["id"].get<int64_t>();
  EXPECT_NE(text.find("relay: duplicate delivery \"8e40-uuid\" (same comment " + std::to_string(commentId) +
                      " created as an earlier one) not passed on"),
            std::string::npos)
      << text;
}

TEST(RelayService, RecognisesTheSameChangeAfterARestartButPassesOnEachEdit) {
  const std::string dir = tolva::testing::makeTempDir("tolva-relay-spool");
  tolva::testing::RemoveOnExit cleanup{dir};
  RecordingServer listener;
  const auto comment = testing::commentCreated("ravik/tolva", 5, "T", "carol", "/claude go");
  auto edited = [&](const std::string& when) {
    auto p = nlohmann::json::parse(comment.body);
    p["action"] = "edited";
    p["comment"]["updated_at"] = when;
    p["comment"]["body"] = "/claude go, edited";
    return testing::ForgejoDelivery{comment.event, comment.eventType, p.dump()};
  };
  {
    SpoolAfterAStart process(dir);
    Relay& relay = process.relay;
    ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", listener.url("/w")}).status, 200);
    EXPECT_EQ(relay.forge(comment, "first-id").status, 200);
    EXPECT_EQ(relay.forge(edited("2026-01-05T09:05:00Z"), "edit-1").status, 200);
    ASSERT_TRUE(listener.waitFor("/w", 2));
  }
  // A new process with the same spool: what it saw before is known still.
  SpoolAfterAStart process(dir);
  Relay& relay = process.relay;
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", listener.url("/w")}).status, 200);
  for (const auto& [delivery, id] : {std::pair{comment, "first-id"}, std::pair{comment, "replay-id"},
                                     std::pair{edited("2026-01-05T09:05:00Z"), "edit-1-replayed"}}) {
    HttpResponse r = relay.forge(delivery, id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "duplicate delivery, already passed on\n") << id;
  }
  // A second edit of the same comment is a change of its own.
  EXPECT_EQ(relay.forge(edited("2026-01-05T09:07:00Z"), "edit-2").status, 200);
  ASSERT_TRUE(listener.waitFor("/w", 3));
  std::this_thread::sleep_for(100ms);
  const auto got = listener.requestsTo("/w");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(got[0].body).value("event", ""), "issue_comment");
  EXPECT_EQ(nlohmann::json::parse(got[1].body).value("event", ""), "issue_comment_edited");
  EXPECT_EQ(nlohmann::json::parse(got[2].body).value("event", ""), "issue_comment_edited");
}

TEST(RelayService, EveryOneOfThreeHundredTargetsGetsALargeComment) {
  TemporarySpool spooled;
  DeliverySpool& spool = spooled.spool;
  Relay relay(kSecret, openConfig(), &spool);
  RecordingServer listeners;
  listeners.fallback(tolva::testing::CannedReply{200});
  constexpr int kTargets = 300;
  for (int i = 0; i < kTargets; ++i) {
    ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", listeners.url("/w" + std::to_string(i))}).status, 200);
  }
  const std::string text(950u << 10, 'x');
  HttpResponse r = relay.forge(testing::commentCreated("ravik/tolva", 9, "T", "carol", text), "big-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "issue_comment for 300 registration URL(s)\n");
  EXPECT_LT(spool.fileBytes(), 2 * text.size()) << "the body is kept once";
  ASSERT_TRUE(tolva::testing::eventually([&] { return listeners.requests().size() == kTargets; }, 60s));
  for (int i = 0; i < kTargets; ++i) {
    const auto got = listeners.requestsTo("/w" + std::to_string(i));
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(nlohmann::json::parse(got[0].body).value("comment", "").size(), text.size()) << i;
  }
  ASSERT_TRUE(tolva::testing::eventually([&] { return spool.liveDeliveries() == 0; }, 60s));
}

TEST(RelayService, NothingAcknowledgedIsLostInABurstBeyondTheOldQueue) {
  TemporarySpool spooled;
  DeliverySpool& spool = spooled.spool;
  Relay relay(kSecret, openConfig(), &spool);
  RecordingServer listener;
  std::atomic<bool> open{false};
  listener.handle("/w", [&](const tolva::testing::RecordedRequest&) {
    while (!open) std::this_thread::sleep_for(1ms);
    return ServerResponse::empty(200);
  });
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", listener.url("/w")}).status, 200);
  constexpr int kBurst = 1500;
  for (int i = 0; i < kBurst; ++i) {
    HttpResponse r = relay.forge(testing::commentCreated("ravik/tolva", 3, "T", "carol", "c" + std::to_string(i)),
                                 "burst-" + std::to_string(i));
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  open = true;
  ASSERT_TRUE(listener.waitFor("/w", kBurst, 60s));
  const auto got = listener.requestsTo("/w");
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(nlohmann::json::parse(got[i].body).value("comment", ""), "c" + std::to_string(i)) << "in order";
  }
  EXPECT_EQ(relay.log.all().find("dropped"), std::string::npos) << relay.log.all();
}

TEST(RelayService, WhatWaitsForATargetLeavesTheSpoolWhenItsRegistrationGoes) {
  TemporarySpool spooled;
  DeliverySpool& spool = spooled.spool;
  RelayConfig config = openConfig();
  config.dropFailingAfter = std::chrono::seconds(1);
  config.delivery.firstPause = 50ms;
  config.delivery.longestPause = 100ms;
  Relay relay(kSecret, config, &spool);
  RecordingServer healthy;
  const std::string awayUrl = "http://127.0.0.1:" + std::to_string(tolva::testing::freePort()) + "/w";
  const std::string goneUrl = "http://127.0.0.1:" + std::to_string(tolva::testing::freePort()) + "/w";
  const AgentRegistration away{"ravik/tolva", 0, "", awayUrl};
  const AgentRegistration gone{"ravik/tolva", 0, "", goneUrl};
  ASSERT_EQ(relay.registers(away).status, 200);
  ASSERT_EQ(relay.registers(gone).status, 200);
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", healthy.url("/w")}).status, 200);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(relay.forge(testing::commentCreated("ravik/tolva", 3, "T", "carol", "c" + std::to_string(i)),
                          "held-" + std::to_string(i)).status,
              200);
  }
  ASSERT_TRUE(healthy.waitFor("/w", 2));
  // Both deliveries wait in the spool for the two targets that are away.
  ASSERT_TRUE(tolva::testing::eventually([&] { return spool.liveEntries() == 4; }));
  // One is deregistered: its share leaves at once.
  ASSERT_EQ(relay.registers(gone, "DELETE").status, 200);
  ASSERT_TRUE(tolva::testing::eventually([&] { return spool.liveEntries() == 2; }));
  // The other fails for longer than its registration may: it expires, and
  // what waited for it goes with a log line.
  ASSERT_TRUE(tolva::testing::eventually([&] { return spool.liveEntries() == 0; }, 10s)) << relay.log.all();
  EXPECT_EQ(spool.liveDeliveries(), 0u);
  EXPECT_NE(relay.log.all().find("relay: dropped 2 waiting event(s) for " + awayUrl + ": its registration expired"),
            std::string::npos)
      << relay.log.all();
  EXPECT_EQ(relay.store.size(), 1u);
}

TEST(RelayService, ATargetThatIsAwayHoldsNoMoreThanItsShare) {
  RelayConfig config = openConfig();
  config.delivery.firstPause = 30s;
  const auto sample = testing::commentCreated("ravik/tolva", 3, "T", "carol", "c0");
  config.targetShareBytes = 3 * encodeEvent(*translateWebhook({sample.event, sample.eventType}, sample.body)).size() + 2;
  Relay relay(kSecret, config);
  RecordingServer healthy;
  healthy.fallback(tolva::testing::CannedReply{200});
  const std::string awayUrl = "http://127.0.0.1:" + std::to_string(tolva::testing::freePort()) + "/w";
  ASSERT_EQ(relay.registers({"ravik/tolva", 3, "", awayUrl}).status, 200);
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", healthy.url("/w")}).status, 200);
  auto comment = [](int issue, int n) {
    return testing::commentCreated("ravik/tolva", issue, "T", "carol", "c" + std::to_string(n));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(relay.forge(comment(3, i), "share-" + std::to_string(i)).status, 200);
  // The healthy target has had its three; the one away holds them.
  ASSERT_TRUE(healthy.waitFor("/w", 3));
  ASSERT_TRUE(tolva::testing::eventually([&] { return relay.service->deliverer().waitingBytes(healthy.url("/w")) == 0; }));
  // A fourth for the target that is away would take it past its share:
  // refused before anything is acknowledged, for both of its targets.
  HttpResponse r = relay.forge(comment(3, 3), "share-3");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "delivery not saved\n");
  EXPECT_NE(relay.log.all().find("relay: refused delivery \"share-3\": " + awayUrl + " holds its share of what waits"),
            std::string::npos)
      << relay.log.all();
  // What does not match it goes on as before.
  EXPECT_EQ(relay.forge(comment(4, 4), "share-4").status, 200);
  ASSERT_TRUE(healthy.waitFor("/w", 4));
  EXPECT_EQ(relay.service->deliverer().stats()[awayUrl].queued, 3u);
}

TEST(RelayService, ATargetBackFromAwayThatRegistersAgainGetsItsEventsAtOnceInOrder) {
  RelayConfig config = openConfig();
  config.delivery.firstPause = 30s;
  config.delivery.longestPause = 60s;
  Relay relay(kSecret, config);
  const uint16_t port = tolva::testing::freePort();
  const AgentRegistration reg{"ravik/tolva", 0, "", "http://127.0.0.1:" + std::to_string(port) + "/w"};
  ASSERT_EQ(relay.registers(reg).status, 200);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(relay.forge(testing::commentCreated("ravik/tolva", 3, "T", "carol", "c" + std::to_string(i)),
                          "away-" + std::to_string(i)).status,
              200);
  }
  // Away: the first attempt failed and the next is far off. The relay shows
  // what waits.
  ASSERT_TRUE(tolva::testing::eventually([&] { return relay.service->deliverer().stats()[reg.url].failed >= 1; }));
  auto regs = nlohmann::json::parse(relay.call("GET", "/registrations").body);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].value("waiting", -1), 3);
  EXPECT_TRUE(regs[0].contains("oldest_waiting"));
  EXPECT_FALSE(regs[0].contains("last_success"));
  auto health = nlohmann::json::parse(relay.call("GET", "/healthz").body);
  EXPECT_EQ(health.value("waiting_targets", -1), 1);
  EXPECT_EQ(health.value("queued", -1), 3);
  EXPECT_TRUE(health.contains("oldest_waiting"));
  EXPECT_TRUE(TimePoint::parseRfc3339(health.value("oldest_waiting", "")));

  RecordingServer back(port);
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_EQ(relay.registers(reg).status, 200);
  ASSERT_TRUE(back.waitFor("/w", 3, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - returned, 2s) << "not at the next attempt, 30 s away";
  const auto got = back.requestsTo("/w");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nlohmann::json::parse(got[i].body).value("comment", ""), "c" + std::to_string(i));
  ASSERT_TRUE(tolva::testing::eventually([&] {
    auto h = nlohmann::json::parse(relay.call("GET", "/healthz").body);
    return h.value("queued", -1) == 0;
  }));
  health = nlohmann::json::parse(relay.call("GET", "/healthz").body);
  EXPECT_EQ(health.value("waiting_targets", -1), 0);
  EXPECT_FALSE(health.contains("oldest_waiting"));
  EXPECT_EQ(health.value("registrations", -1), 1);
  regs = nlohmann::json::parse(relay.call("GET", "/registrations").body);
  EXPECT_EQ(regs[0].value("waiting", -1), 0);
  EXPECT_FALSE(regs[0].contains("oldest_waiting"));
  EXPECT_TRUE(TimePoint::parseRfc3339(regs[0].value("last_success", "")));
}

TEST(RelayService, TakesUnsignedDeliveriesOnlyWithoutASecret) {
  Relay relay("");
  RecordingServer listener;
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", listener.url("/w")}).status, 200);
  EXPECT_EQ(relay.forge(testing::pushed("ravik/tolva", "main"), "p-1", "").status, 200);
  ASSERT_TRUE(listener.waitFor("/w", 1));
  EXPECT_EQ(listener.requests()[0].body, R"({"event":"push","repo":"ravik/tolva","user":"alice","branch":"main"})");
  HttpResponse bad = relay.forge({"push", "push", "[]"}, "p-2", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "the payload is not a JSON object\n");
}

// A request as it reaches a handler, from a given peer.
class PeerRequest : public ServerRequest {
 public:
  PeerRequest(std::string method, std::string path, std::string peer)
      : method_(std::move(method)), path_(std::move(path)), peer_(std::move(peer)) {}
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return path_; }
  const std::string& path() const override { return path_; }
  std::string header(std::string_view) const override { return {}; }
  std::string peer() const override { return peer_; }
  Result<std::string> readBody(std::size_t) override {
    bodyRead = true;
    return std::string("{}");
  }
  bool bodyRead = false;

 private:
  std::string method_, path_, peer_;
};

TEST(RelayService, EachRouteAdmitsItsOwnPeers) {
  RelayConfig config = openConfig();
  config.registrationPeers = *PeerFilter::parse({"10.77.0.0/24"});
  config.webhookPeers = *PeerFilter::parse({"10.88.0.5"});
  Relay relay(kSecret, config);
  struct Case {
    std::string method, path, peer;
    bool admitted;
  };
  const Case cases[] = {
      {"POST", "/register", "10.77.0.9", true},     {"POST", "/register", "10.88.0.5", false},
      {"GET", "/registrations", "10.88.0.5", false}, {"POST", "/forgejo", "10.88.0.5", true},
      {"POST", "/forgejo", "10.77.0.9", false},     {"POST", "/forgejo", "127.0.0.1", true},
      {"POST", "/register", "::1", true},           {"POST", "/forgejo", "", false},
  };
  for (const Case& c : cases) {
    PeerRequest req(c.method, c.path, c.peer);
    ServerResponse r = c.path == "/forgejo"      ? relay.service->handleForgejo(req)
                       : c.path == "/register"   ? relay.service->handleRegister(req)
                                                 : relay.service->handleRegistrations(req);
    EXPECT_EQ(r.status == 403, !c.admitted) << c.method << " " << c.path << " from " << c.peer << ": " << r.status;
    if (!c.admitted) {
      EXPECT_FALSE(req.bodyRead) << "refused before the body is read";
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
  std::lock_guard lock(relay.log.mu);
  ASSERT_FALSE(relay.log.lines.empty());
  EXPECT_NE(relay.log.lines[0].find("relay: refused request for \"/register\" from 10.88.0.5 (not in --allow-from)"),
            std::string::npos)
      << relay.log.lines[0];
}

// Registrations checked as a relay with --forgejo-url checks them, on a
// machine whose only address beside loopback is 10.77.0.1.
RelayConfig checkedConfig(const std::string& forgejoUrl) {
  RelayConfig config;
  config.forgejoUrl = forgejoUrl;
  config.localAddresses = [] { return std::vector<std::string>{"10.77.0.1"}; };
  return config;
}

AgentRegistration withToken(AgentRegistration r, std::string token, std::string key = "") {
  r.token = std::move(token);
  r.key = std::move(key);
  return r;
}

TEST(RelayService, RegistrationsNeedAForgejoTokenThatCanReadTheRepository) {
  RecordingServer forge;
  forge.fallback({404, "404 page not found"});
  testing::serveRepositories(forge, {{"tok-alice", "ravik/tolva"}, {"tok-bob", "other/repo"},
                                     {"tok-nopull", "ravik/tolva", false}});
  Relay relay(kSecret, checkedConfig(forge.baseUrl()));
  const AgentRegistration reg{"ravik/tolva", 42, "", "http://127.0.0.1:19999/wakeup"};
  struct Case {
    std::string token;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"", 403, "a Forgejo token that can read ravik/tolva is required (\"token\")\n"},
      {"tok-bob", 403, "the token cannot read ravik/tolva on Forgejo (HTTP 404)\n"},
      {"tok-stranger", 403, "the token cannot read ravik/tolva on Forgejo (HTTP 401)\n"},
      {"tok-nopull", 403, "the token cannot read ravik/tolva on Forgejo (no pull permission)\n"},
      {"tok-alice", 200, ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = relay.registers(withToken(reg, c.token));
    EXPECT_EQ(r.status, c.status) << c.token;
    EXPECT_EQ(r.body, c.reply) << c.token;
  }
  const auto asked = forge.requestsTo("GET", "/api/v1/repos/ravik/tolva");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked.back().header("Authorization"), "token tok-alice");
  // A yes is remembered for a while: the same token for another issue of the
  // repository asks Forgejo no more.
  EXPECT_EQ(relay.registers(withToken({"ravik/tolva", 43, "", "http://127.0.0.1:19999/wakeup"}, "tok-alice")).status,
            200);
  EXPECT_EQ(forge.requestsTo("GET", "/api/v1/repos/ravik/tolva").size(), 4u);
  EXPECT_EQ(relay.store.size(), 2u);

  // The token is never kept, listed or logged.
  for (const AgentRegistration& kept : relay.store.all()) EXPECT_EQ(kept.token, "");
  const std::string list = relay.call("GET", "/registrations").body;
  const std::string log = relay.log.all();
  for (const char* token : {"tok-alice", "tok-bob", "tok-nopull", "tok-stranger"}) {
    EXPECT_EQ(list.find(token), std::string::npos) << list;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
  }
  EXPECT_NE(log.find("relay: refused registration {\"repo\":\"ravik/tolva\",\"issue\":42,\"url\":"
                     "\"http://127.0.0.1:19999/wakeup\"} from 127.0.0.1: the token cannot read ravik/tolva on "
                     "Forgejo (HTTP 404)"),
            std::string::npos)
      << log;

  // A forge that cannot be asked is no yes.
  Relay unreachable(kSecret, checkedConfig("http://127.0.0.1:" + std::to_string(tolva::testing::refusingPort())));
  HttpResponse r = unreachable.registers(withToken(reg, "tok-alice"));
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.body.starts_with("cannot check the token: cannot ask Forgejo: Get \"http://127.0.0.1:")) << r.body;
  EXPECT_EQ(unreachable.store.size(), 0u);
}

TEST(RelayService, RefusesTargetsElsewhereAndTheRelayItselfNamingThePeer) {
  RelayConfig config = checkedConfig("");
  config.openRegistrations = true;
  Relay relay(kSecret, config);
  relay.service->listeningOn(relay.server.port());
  const std::string self = std::to_string(relay.server.port());
  struct Case {
    std::string url;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + self + "/forgejo", 403, "the URL points at the relay itself\n"},
      {"http://10.77.0.1:" + self + "/register", 403, "the URL points at the relay itself\n"},
      {"http://localhost:" + self + "/", 403, "the URL points at the relay itself\n"},
      {"http://10.0.0.2:19999/wakeup", 403, "the URL must point at the address the registration comes from "
                                           "(127.0.0.1)\n"},
      {"http://dispatcher.lan:18081/wakeup", 403, "the URL's host must be the IP address the registration comes "
                                                 "from, not a name (the relay's --allow-any-target lets names "
                                                 "through)\n"},
      // The dispatcher on the relay's machine, by loopback or by its LAN address.
      {"http://127.0.0.1:18081/wakeup", 200, ""},
      {"http://10.77.0.1:18081/wakeup", 200, ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = relay.registers({"ravik/tolva", 0, "", c.url});
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body, c.reply) << c.url;
  }
  EXPECT_EQ(relay.store.size(), 2u);
  EXPECT_NE(relay.log.all().find("relay: refused registration {\"repo\":\"ravik/tolva\",\"url\":\"http://"
                                 "127.0.0.1:" + self + "/forgejo\"} from 127.0.0.1: the URL points at the relay "
                                 "itself"),
            std::string::npos)
      << relay.log.all();
}

TEST(RelayService, SignsEachDeliveryToARegistrationWithAKey) {
  Relay relay;
  RecordingServer listeners;
  const std::string key1(64, 'a');
  const std::string key2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  ASSERT_EQ(relay.registers(withToken({"ravik/tolva", 0, "", listeners.url("/signed?slot=1")}, "", key1)).status, 200);
  ASSERT_EQ(relay.registers({"ravik/tolva", 0, "", listeners.url("/plain")}).status, 200);

  // What a receiver checks: the listener's path, without the query.
  SignatureVerifier receiver;
  const auto verify = [&](const std::string& key, size_t n) {
    ASSERT_TRUE(listeners.waitFor("/signed", n));
    const tolva::testing::RecordedRequest got = listeners.requestsTo("/signed").back();
    const std::string ts = got.header("X-Tolva-Timestamp");
    ASSERT_FALSE(ts.empty());
    // The text signed, spelled out as receivers of other makes read it.
    EXPECT_EQ(got.header("X-Tolva-Signature"), "v1=" + webhookSignature(key, "v1\n" + ts + "\nPOST\n/signed\n" + got.body));
    const auto check = receiver.verify({got.header("X-Tolva-Timestamp"), got.header("X-Tolva-Signature")},
                                       {std::string_view(key)}, got.method, got.path, got.body,
                                       unixSeconds(std::chrono::system_clock::now()));
    EXPECT_EQ(check.check, SignatureCheck::kOk) << refusalReason(check.check);
  };
  ASSERT_EQ(relay.forge(testing::commentCreated("ravik/tolva", 1, "T", "carol", "/claude go"), "d-1").status, 200);
  verify(key1, 1);
  ASSERT_TRUE(listeners.waitFor("/plain", 1));
  EXPECT_FALSE(listeners.requestsTo("/plain")[0].hasHeader("X-Tolva-Signature"));
  EXPECT_FALSE(listeners.requestsTo("/plain")[0].hasHeader("X-Tolva-Timestamp"));

  // Another key for the same URL is refused (it could be anyone's); the
  // registrant withdraws its registration with the old key, then registers
  // with the new one.
  const AgentRegistration signedReg{"ravik/tolva", 0, "", listeners.url("/signed?slot=1")};
  EXPECT_EQ(relay.registers(withToken(signedReg, "", key2)).status, 409);
  ASSERT_EQ(relay.forge(testing::commentCreated("ravik/tolva", 2, "T", "carol", "/claude again"), "d-2").status, 200);
  verify(key1, 2);
  ASSERT_EQ(relay.registers(withToken(signedReg, "", key1), "DELETE").status, 200);
  ASSERT_EQ(relay.registers(withToken(signedReg, "", key2)).status, 200);
  EXPECT_EQ(relay.store.size(), 2u);
  ASSERT_EQ(relay.forge(testing::commentCreated("ravik/tolva", 3, "T", "carol", "/claude once more"), "d-3").status, 200);
  verify(key2, 3);

  const std::string list = relay.call("GET", "/registrations").body;
  EXPECT_NE(list.find(R"("url":")" + listeners.url("/signed?slot=1") + R"(","signed":true)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("url":")" + listeners.url("/plain") + R"(","signed":false)"), std::string::npos) << list;
  const std::string log = relay.log.all();
  for (const std::string& key : {key1, key2}) {
    EXPECT_EQ(list.find(key), std::string::npos) << list;
    EXPECT_EQ(log.find(key), std::string::npos) << log;
  }
  EXPECT_NE(log.find("its URL is registered with another key"), std::string::npos) << log;
}

TEST(RelayService, AWithdrawalShowsTheKeyOrTheToken) {
  RecordingServer forge;
  forge.fallback({404, "404 page not found"});
  testing::serveRepositories(forge, {{"tok-alice", "ravik/tolva"}});
  Relay relay(kSecret, checkedConfig(forge.baseUrl()));
  const std::string key(64, 'c');
  const AgentRegistration reg{"ravik/tolva", 0, "", "http://127.0.0.1:18081/wakeup"};
  ASSERT_EQ(relay.registers(withToken(reg, "tok-alice", key)).status, 200);
  // The key alone withdraws it (the shutdown of a registrant).
  EXPECT_EQ(relay.registers(withToken(reg, "", key), "DELETE").status, 200);
  EXPECT_EQ(relay.store.size(), 0u);

  ASSERT_EQ(relay.registers(withToken(reg, "tok-alice", key)).status, 200);
  struct Case {
    const char* name;
    AgentRegistration sent;
    int status;
  };
  const Case cases[] = {
      {"neither", reg, 403},
      {"another key", withToken(reg, "", std::string(64, 'd')), 403},
      {"a token that cannot read it", withToken(reg, "tok-stranger"), 403},
      {"the token", withToken(reg, "tok-alice"), 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay.registers(c.sent, "DELETE").status, c.status) << c.name;
  }
  EXPECT_EQ(relay.store.size(), 0u);
  EXPECT_NE(relay.log.all().find("relay: refused withdrawal {\"repo\":\"ravik/tolva\",\"url\":\"http://127.0.0.1:"
                                 "18081/wakeup\"} from 127.0.0.1: a Forgejo token"),
            std::string::npos)
      << relay.log.all();
}

TEST(RelayService, HealthShowsTheLastWebhookAndWhetherRegistrationsAreOpen) {
  Relay relay;
  const auto health = [&] { return nlohmann::json::parse(relay.call("GET", "/healthz").body); };
  // No webhook yet: neither member is there.
  const nlohmann::json fresh = health();
  EXPECT_FALSE(fresh.contains("last_webhook")) << fresh.dump();
  EXPECT_FALSE(fresh.contains("last_webhook_signed")) << fresh.dump();
  EXPECT_EQ(fresh.value("registrations_open", false), true) << fresh.dump();
  const auto comment = testing::commentCreated("ravik/tolva", 1, "T", "carol", "hi");
  struct Step {
    const char* name;
    std::string secret;  // what the forge signs with
    int status;
    bool signedByForge;
  };
  const Step steps[] = {
      {"unsigned", "", 401, false},
      {"signed", kSecret, 200, true},
      {"wrongly signed", "guess", 401, false},
  };
  int n = 0;
  for (const Step& step : steps) {
    const auto before = std::chrono::system_clock::now() - 1s;
    EXPECT_EQ(relay.forge(comment, "h-" + std::to_string(n++), step.secret).status, step.status) << step.name;
    const nlohmann::json h = health();
    Result<TimePoint> at = TimePoint::parseRfc3339(h.value("last_webhook", ""));
    ASSERT_TRUE(at) << step.name << ": " << h.dump();
    EXPECT_GE(at->unixSeconds(), std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_EQ(h.value("last_webhook_signed", !step.signedByForge), step.signedByForge) << step.name;
    // The last one signed with the secret stays known after a forgery.
    EXPECT_EQ(h.contains("last_signed_webhook"), n > 1) << step.name << ": " << h.dump();
  }
  RecordingServer forge;
  Relay checked(kSecret, checkedConfig(forge.baseUrl()));
  EXPECT_FALSE(nlohmann::json::parse(checked.call("GET", "/healthz").body).value("registrations_open", true));
}

}  // namespace
}  // namespace tolva::relay
