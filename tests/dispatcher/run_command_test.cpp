// `tolva dispatcher run` as a process: start-up, events, control API,
// restart from the state file, shutdown. Events are posted straight to the
// dispatcher's loopback port; the fake relay never calls the registered URL.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>

#include "dispatcher/run_command.h"
#include "dispatcher_harness.h"
#include "shell/lan_ip.h"
#include "shell/world.h"
#include "support/http_client.h"

namespace tolva::dispatcher::testing {
namespace {

using tolva::testing::BackgroundChild;
using tolva::testing::ChildOptions;
using tolva::testing::ChildResult;
using tolva::testing::runChild;

const std::string kTaken = "All slots are currently busy \u2014 your request has been queued and will be "
                           "picked up when one becomes available.";

class DispatcherProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ip = lanIP();
    if (!ip) GTEST_SKIP() << "no LAN address: " << ip.error().message();
    lan = *ip;
    dir = tolva::testing::makeTempDir();
    port = tolva::testing::freePort();
    relay.reply("/register", CannedReply{201, ""});
    forgejo.fallback(CannedReply{201, "{\"id\":1}"});
  }

  ChildOptions options(std::vector<std::string> slots, std::vector<std::string> extra = {}) {
    ChildOptions o;
    o.args = {"dispatcher", "run", "--repo", "owner/name", "--relay", relay.baseURL(), "--forgejo-url",
              forgejo.baseURL(), "--forgejo-token", "tok", "--port", std::to_string(port),
              "--state-file", dir + "/state.json"};
    for (const std::string& s : slots) {
      o.args.push_back("--slot");
      o.args.push_back(s);
    }
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.unsetEnv = {"FORGEJO_TOKEN"};
    o.env["HOME"] = dir;
    return o;
  }

  // Starts the dispatcher and waits until it answers on its port.
  std::unique_ptr<BackgroundChild> start(const ChildOptions& o) {
    auto child = std::make_unique<BackgroundChild>(o);
    EXPECT_TRUE(child->waitForErr("dispatcher: listening on :" + std::to_string(port))) << child->err();
    for (int i = 0; i < 200; ++i) {
      HttpRequest req{"GET", url("/healthz"), {}, "", std::chrono::milliseconds(1000)};
      if (auto r = http.send(req); r && r->status == 200) return child;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "dispatcher did not answer: " << child->err();
    return child;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string wakeupURL() const { return "http://" + lan + ":" + std::to_string(port) + "/wakeup"; }

  HttpResponse request(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest req{method, url(path), {}, body, std::chrono::milliseconds(30000)};
    if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    auto r = http.send(req);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return *r;
  }

  std::vector<std::string> commentsOn(int64_t issue) const {
    std::vector<std::string> out;
    for (const auto& r :
         forgejo.requestsTo("POST", "/api/v1/repos/owner/name/issues/" + std::to_string(issue) + "/comments")) {
      out.push_back(r.body);
    }
    return out;
  }

  static std::string commentBody(const std::string& text) {
    return "{\"body\":\"" + text + "\"}";
  }

  std::string lan, dir;
  int port = 0;
  RecordingServer relay, forgejo;
  CurlHttpClient http;
};

TEST_F(DispatcherProcess, RegistersBeforeListeningAndDeregistersOnSignal) {
  FakeSlot slot("slot-1");
  // While the registration is being made, nothing listens on the port yet.
  std::atomic<int> portAnsweredDuringRegistration{-1};
  relay.handle("POST", "/register", [&](const RecordedRequest&) {
    CurlHttpClient client;
    HttpRequest probe{"GET", url("/healthz"), {}, "", std::chrono::milliseconds(1000)};
    portAnsweredDuringRegistration = client.send(probe).has_value() ? 1 : 0;
    return ServerResponse::empty(201);
  });
  auto child = start(options({"slot-1=" + slot.url()}));

  auto posts = relay.requestsTo("POST", "/register");
  ASSERT_EQ(posts.size(), 1u);
  const std::string registration = "{\"repo\":\"owner/name\",\"url\":\"" + wakeupURL() + "\"}";
  EXPECT_EQ(posts[0].body, registration);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(posts[0].hasHeader("Authorization"));
  EXPECT_EQ(portAnsweredDuringRegistration, 0);

  const std::string err = child->err();
  std::regex line("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} dispatcher: registered wildcard with relay "
                  "relay=" + relay.baseURL() + " repo=owner/name url=http://[0-9.]+:" + std::to_string(port) +
                  "/wakeup\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} dispatcher: listening on :" +
                  std::to_string(port) + "\n");
  EXPECT_TRUE(std::regex_search(err, line)) << err;

  for (const char* method : {"GET", "POST", "HEAD", "DELETE", "PATCH"}) {
    HttpResponse r = request(method, "/healthz");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "") << method;
  }
  EXPECT_EQ(request("GET", "/nowhere").status, 404);
  EXPECT_EQ(request("GET", "/healthz/").status, 404);

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0) << child->err();
  EXPECT_TRUE(child->err().find("dispatcher: shutting down...\n") != std::string::npos) << child->err();
  auto deletes = relay.requestsTo("DELETE", "/register");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, registration);
  EXPECT_EQ(deletes[0].header("Content-Type"), "application/json");
}

TEST_F(DispatcherProcess, FailedDeregistrationIsLoggedAndStillSucceeds) {
  FakeSlot slot("slot-1");
  relay.reply("DELETE", "/register", CannedReply{404, "no such registration"});
  auto child = start(options({"slot-1=" + slot.url()}));
  child->signal(SIGINT);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_NE(child->err().find(
                "dispatcher: deregister failed: relay returned HTTP 404: no such registration\n"),
            std::string::npos)
      << child->err();
}

TEST_F(DispatcherProcess, StartUpErrors) {
  FakeSlot slot("slot-1");
  const std::string good = "slot-1=" + slot.url();
  const std::string dead = deadURL();
  struct Case {
    std::string name;
    ChildOptions opts;
    std::string lastLine;  // a prefix when ending in "*"
  };
  auto withoutToken = [&](ChildOptions o) {
    for (size_t i = 0; i < o.args.size(); ++i) {
      if (o.args[i] == "--forgejo-token") o.args.erase(o.args.begin() + i, o.args.begin() + i + 2);
    }
    return o;
  };
  auto withRelay = [&](ChildOptions o, const std::string& relayURL) {
    for (size_t i = 0; i < o.args.size(); ++i) {
      if (o.args[i] == "--relay") o.args[i + 1] = relayURL;
    }
    return o;
  };
  RecordingServer failingRelay;
  failingRelay.reply("/register", CannedReply{500, "relay broke"});
  std::vector<Case> cases = {
      {"no slot", options({}), "at least one --slot is required"},
      {"bad slot", options({good, "slot-2"}), "invalid --slot \"slot-2\": expected name=URL"},
      {"empty url", options({"slot-2="}), "invalid --slot \"slot-2=\": expected name=URL"},
      {"no token", withoutToken(options({good}, {"--forgejo-url", "https://forge.example:3000"})),
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token or "
       "FORGEJO_TOKEN, or configure tea)"},
      {"relay status", withRelay(options({good}), failingRelay.baseURL()),
       "registering with relay: relay returned HTTP 500: relay broke"},
      {"relay down", withRelay(options({good}), dead), "registering with relay: Post \"" + dead + "/register\": *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = runChild(c.opts);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    if (c.lastLine.back() == '*') {
      EXPECT_EQ(r.lastErrLine().rfind(c.lastLine.substr(0, c.lastLine.size() - 1), 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.lastErrLine(), c.lastLine) << r.err;
    }
    EXPECT_EQ(r.err.find("listening on"), std::string::npos);
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(DispatcherProcess, TokenFromTeaConfigurationForTheForgeHost) {
  FakeSlot slot("slot-1");
  tolva::testing::writeFile(dir + "/.config/tea/config.yml",
                            "logins:\n  - url: https://forge.example\n    token: teatok\n");
  ChildOptions o = options({"slot-1=" + slot.url()});
  for (size_t i = 0; i < o.args.size(); ++i) {
    if (o.args[i] == "--forgejo-token") o.args.erase(o.args.begin() + i, o.args.begin() + i + 2);
    if (o.args[i] == "--forgejo-url") o.args[i + 1] = "https://forge.example";
  }
  // The scheme is removed before the lookup, so the tea login matches and the
  // service starts (nothing is posted to that forge in this test).
  auto child = start(o);
  EXPECT_EQ(relay.requestsTo("POST", "/register").size(), 1u);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(DispatcherProcess, TakenPortFailsAfterRegistering) {
  FakeSlot slot("slot-1");
  RecordingServer blocker(0, "127.0.0.1");
  port = blocker.port();
  ChildResult r = runChild(options({"slot-1=" + slot.url()}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("dispatcher: listening on :" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_EQ(r.lastErrLine(), "listen tcp 0.0.0.0:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_EQ(relay.requestsTo("POST", "/register").size(), 1u);
  EXPECT_TRUE(relay.requestsTo("DELETE", "/register").empty());  // the registration stays

  port = 70000;
  r = runChild(options({"slot-1=" + slot.url()}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.lastErrLine(), "listen tcp: address 70000: invalid port");
}

TEST_F(DispatcherProcess, RoutesRequestsAndAcknowledges) {
  FakeSlot one("slot-1"), two("slot-2"), three("slot-3");
  auto child = start(options({"slot-1=" + one.url(), "slot-2=" + two.url(), "slot-3=" + three.url()}));
  const std::string self = "http://" + lan + ":" + std::to_string(port);
  auto post = [&](const std::string& body) { EXPECT_EQ(request("POST", "/wakeup", body).status, 200); };

  // New assignment: identity check, dispatch, comment, log.
  post(commentEvent(42, "Hi /claude fix the <login> page\\nthanks"));
  EXPECT_EQ(one.wakeups(),
            std::vector<std::string>{"{\"dispatcher_url\":\"" + self + "\",\"event\":\"dispatch\",\"intent\":"
                                     "\"fix the \\u003clogin\\u003e page\",\"issue\":42,\"repo\":\"owner/name\","
                                     "\"title\":\"Title 42\",\"user\":\"alice\"}"});
  EXPECT_EQ(commentsOn(42), std::vector<std::string>{commentBody(
                                "Picked up by **slot-1** \u2014 I'll get started on: fix the \\u003clogin\\u003e page")});
  auto ack = forgejo.requestsTo("POST", "/api/v1/repos/owner/name/issues/42/comments").at(0);
  EXPECT_EQ(ack.header("Authorization"), "token tok");
  EXPECT_EQ(ack.header("Content-Type"), "application/json");
  EXPECT_FALSE(ack.hasHeader("Accept"));
  EXPECT_TRUE(child->waitForErr("dispatcher: assigned issue=42 repo=owner/name to slot=slot-1\n"));

  // Follow-up to the same slot.
  post(commentEvent(42, "/claude and the tests"));
  EXPECT_EQ(one.wakeups().size(), 2u);
  EXPECT_EQ(commentsOn(42).back(), commentBody("**slot-1** received your follow-up: and the tests"));
  EXPECT_TRUE(child->waitForErr(
      "dispatcher: routed follow-up for issue=42 repo=owner/name to existing slot=slot-1\n"));

  // PR-owner pickup.
  EXPECT_EQ(request("POST", "/slot/opened-pr", "{\"slot\":\"slot-3\",\"pr\":77}").status, 200);
  post(commentEvent(77, "/claude address the review"));
  EXPECT_EQ(commentsOn(77).back(),
            commentBody("Picked up by **slot-3** \u2014 I'll get started on: address the review"));
  EXPECT_TRUE(child->waitForErr(
      "dispatcher: routed PR follow-up for issue=77 repo=owner/name to PR-owner slot=slot-3\n"));

  // slot-2 takes the next; then all are busy: queued, then updated.
  post(commentEvent(43, "/claude b"));
  post(commentEvent(44, "/claude c"));
  EXPECT_EQ(commentsOn(44).back(), commentBody(kTaken));
  EXPECT_TRUE(child->waitForErr("dispatcher: queued issue=44 repo=owner/name (queue len=1)\n"));
  post(commentEvent(44, "/claude c2"));
  EXPECT_EQ(commentsOn(44).back(),
            commentBody("Your request is already queued \u2014 updated the intent to: c2"));
  EXPECT_TRUE(child->waitForErr("dispatcher: updated queued intent for issue=44 repo=owner/name\n"));

  HttpResponse q = request("GET", "/queue");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.body, "[{\"evt\":{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":44,\"title\":"
                    "\"Title 44\",\"user\":\"alice\",\"comment\":\"/claude c2\"},\"intent\":\"c2\"}]\n");

  // Stop: the slot gets the stop message, is freed, and the drain hands it
  // the queued request.
  post(commentEvent(43, "/claude STOP"));
  EXPECT_EQ(two.wakeups().at(1), "{\"event\":\"stop\",\"issue\":43,\"repo\":\"owner/name\"}");
  EXPECT_EQ(commentsOn(43).back(), commentBody("Stopping work on this issue."));
  EXPECT_TRUE(child->waitForErr("dispatcher: slot slot-2 marked free after stop\n"));
  EXPECT_TRUE(child->waitForErr("dispatcher: queue drain: assigned issue=44 repo=owner/name to slot=slot-2\n"));
  ASSERT_TRUE(forgejo.waitUntil([](const std::vector<RecordedRequest>& all) {
    return std::any_of(all.begin(), all.end(), [](const RecordedRequest& r) {
      return r.body.find("Picked up by **slot-2** \u2014 I'll get started on: c2") != std::string::npos;
    });
  }));
  EXPECT_EQ(request("GET", "/queue").body, "[]\n");

  // Sticky slot down: dropped, no comment.
  const size_t before = forgejo.requests().size();
  one.server.stop();
  post(commentEvent(42, "/claude more"));
  EXPECT_TRUE(child->waitForErr("dispatcher: sticky slot slot-1 unreachable: Post \"" + one.url() + "/wakeup\": "));
  EXPECT_EQ(forgejo.requests().size(), before);

  // Control API through the process.
  HttpResponse slots = request("GET", "/slots");
  EXPECT_EQ(slots.header("Content-Type"), "application/json");
  std::regex shape(
      "\\{\"queue_length\":0,\"slots\":\\{"
      "\"slot-1\":\\{\"Config\":\\{\"Name\":\"slot-1\",\"URL\":\"" + one.url() + "\"\\},\"status\":\"busy\","
      "\"assigned_issue\":42,\"assigned_repo\":\"owner/name\",\"assigned_at\":\"[-0-9T:.Z+]+\"\\},"
      "\"slot-2\":\\{\"Config\":\\{\"Name\":\"slot-2\",\"URL\":\"" + two.url() + "\"\\},\"status\":\"busy\","
      "\"assigned_issue\":44,\"assigned_repo\":\"owner/name\",\"assigned_at\":\"[-0-9T:.Z+]+\"\\},"
      "\"slot-3\":\\{\"Config\":\\{\"Name\":\"slot-3\",\"URL\":\"" + three.url() + "\"\\},\"status\":\"busy\","
      "\"assigned_issue\":77,\"assigned_repo\":\"owner/name\",\"assigned_at\":\"[-0-9T:.Z+]+\"\\}\\}\\}\n");
  EXPECT_TRUE(std::regex_match(slots.body, shape)) << slots.body;
  EXPECT_EQ(request("POST", "/slots").body, "method not allowed\n");
  EXPECT_EQ(request("HEAD", "/queue").status, 405);

  // A slot-free report frees the slot and keeps its opened PR.
  EXPECT_EQ(request("POST", "/slot/opened-pr", "{\"slot\":\"slot-3\",\"pr\":78}").status, 200);
  HttpResponse freed = request("POST", "/slot/free", "{\"slot\":\"slot-3\"}");
  EXPECT_EQ(freed.status, 200);
  EXPECT_EQ(freed.body, "");
  EXPECT_TRUE(child->waitForErr("dispatcher: slot slot-3 marked free\n"));
  EXPECT_NE(request("GET", "/slots").body.find("\"slot-3\":{\"Config\":{\"Name\":\"slot-3\",\"URL\":\"" +
                                                three.url() +
                                                "\"},\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\","
                                                "\"opened_pr\":78}"),
            std::string::npos);
  HttpResponse bad = request("POST", "/slot/free", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "slot is required\n");
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bad.header("X-Content-Type-Options"), "nosniff");

  // The state file was kept up to date.
  std::string state = tolva::testing::readFile(dir + "/state.json");
  EXPECT_NE(state.find("\"slot-3\": {\n      \"status\": \"free\",\n      \"assigned_at\": "
                       "\"0001-01-01T00:00:00Z\",\n      \"opened_pr\": 78\n    }"),
            std::string::npos)
      << state;
  EXPECT_EQ(state.back(), '}');

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(DispatcherProcess, RestartRestoresFromTheStateFile) {
  FakeSlot free("a-free"), busy("b-busy"), impostor("someone-else");
  tolva::testing::writeFile(
      dir + "/state.json",
      "{\n  \"slots\": {\n"
      "    \"a-free\": {\"status\": \"free\", \"assigned_at\": \"0001-01-01T00:00:00Z\", \"opened_pr\": 5},\n"
      "    \"b-busy\": {\"status\": \"busy\", \"assigned_issue\": 42, \"assigned_repo\": \"owner/name\","
      " \"assigned_at\": \"2025-03-01T09:15:02.5+01:00\"},\n"
      "    \"c-gone\": {\"status\": \"busy\", \"assigned_issue\": 43, \"assigned_repo\": \"owner/name\","
      " \"assigned_at\": \"2025-03-01T09:15:02Z\", \"opened_pr\": 9},\n"
      "    \"retired\": {\"status\": \"busy\", \"assigned_issue\": 1, \"assigned_repo\": \"owner/name\"}\n"
      "  },\n"
      "  \"queue\": [{\"evt\": {\"event\": \"issue_comment\", \"repo\": \"owner/name\", \"issue\": 50},"
      " \"intent\": \"queued before\"}, {\"evt\": {\"event\": \"issue_comment\", \"repo\": \"owner/name\","
      " \"issue\": 51}, \"intent\": \"second\"}]\n}");
  auto child = start(options({"a-free=" + free.url(), "b-busy=" + busy.url(), "c-gone=" + impostor.url()}));
  const std::string err = child->err();
  EXPECT_NE(err.find("dispatcher: load: ignoring state for unknown slot \"retired\"\n"), std::string::npos) << err;
  EXPECT_NE(err.find("dispatcher: load: restored slot b-busy busy (issue=42 repo=owner/name)\n"), std::string::npos);
  EXPECT_NE(err.find("dispatcher: load: slot c-gone was busy (issue=43) but healthz failed (identity mismatch: "
                     "expected \"c-gone\", got \"someone-else\") \u2014 marking free\n"),
            std::string::npos);
  EXPECT_NE(err.find("dispatcher: load: restored 2 queued items\n"), std::string::npos);
  // The start-up drain hands the oldest request to the free slot, only that one.
  EXPECT_TRUE(child->waitForErr("dispatcher: queue drain: assigned issue=50 repo=owner/name to slot=a-free\n"));
  ASSERT_TRUE(forgejo.waitFor("/api/v1/repos/owner/name/issues/50/comments", 1));
  EXPECT_EQ(commentsOn(50), std::vector<std::string>{commentBody(
                                "Picked up by **a-free** \u2014 I'll get started on: queued before")});
  HttpResponse slots = request("GET", "/slots");
  EXPECT_NE(slots.body.find("\"status\":\"busy\",\"assigned_issue\":42,\"assigned_repo\":\"owner/name\","
                            "\"assigned_at\":\"2025-03-01T09:15:02.5+01:00\"}"),
            std::string::npos)
      << slots.body;
  EXPECT_NE(slots.body.find("\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\",\"opened_pr\":9}"),
            std::string::npos);
  EXPECT_NE(slots.body.find("\"status\":\"busy\",\"assigned_issue\":50,\"assigned_repo\":\"owner/name\","),
            std::string::npos);
  EXPECT_NE(slots.body.find("\"opened_pr\":5}"), std::string::npos);  // kept by the drain
  EXPECT_NE(slots.body.find("\"queue_length\":1"), std::string::npos);

  // A slot-free report starts a drain that hands over the next request.
  EXPECT_EQ(request("POST", "/slot/free", "{\"slot\":\"c-gone\"}").status, 200);
  EXPECT_TRUE(child->waitForErr("dispatcher: queue drain: slot c-gone identity check failed: identity mismatch: "
                                "expected \"c-gone\", got \"someone-else\"\n"));
  EXPECT_EQ(request("POST", "/slot/free", "{\"slot\":\"a-free\"}").status, 200);
  EXPECT_TRUE(child->waitForErr("dispatcher: queue drain: assigned issue=51 repo=owner/name to slot=a-free\n"));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
  // The file no longer mentions the retired slot.
  EXPECT_EQ(tolva::testing::readFile(dir + "/state.json").find("retired"), std::string::npos);
}


// The steps before any network use, in-process: the host handed to the token
// lookup, and a missing LAN address.
TEST(RunDispatcher, TokenHostAndLanAddress) {
  std::string home = tolva::testing::makeTempDir();
  tolva::testing::writeFile(home + "/.config/tea/config.yml",
                            "logins:\n  - url: https://forge.example\n    token: teatok\n");
  struct Case {
    std::string forgejoURL, token, error;
  };
  const std::string noLan = "detecting LAN IP: no non-loopback IPv4 address found";
  const std::string noToken =
      "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token or "
      "FORGEJO_TOKEN, or configure tea)";
  const Case cases[] = {
      {"https://forge.example", "", noLan},
      {"http://forge.example", "", noLan},
      {"https://http://forge.example", "", noLan},  // both prefixes go, in that order
      {"forge.example", "", noLan},
      {"https://forge.example:3000", "", noToken},  // a port stays and matches nothing
      {"https://forge.example/", "", noToken},
      {"http://https://forge.example", "", noToken},
      {"https://elsewhere.example", "given", noLan},  // the flag wins
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    CapturedLog log;
    CurlHttpClient http;
    World w;
    w.out = &out;
    w.err = &err;
    w.getenv = [&](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      return std::nullopt;
    };
    w.now = [] { return TimePoint::now(); };
    w.http = &http;
    w.logger = &log.logger();
    RunOptions o;
    o.slots = {"slot-1=http://127.0.0.1:1"};
    o.forgejoURL = c.forgejoURL;
    o.forgejoToken = c.token;
    o.stateFile = "";
    RunHooks hooks{[]() -> Result<std::string> { return fail("no non-loopback IPv4 address found"); }};
    Status st = runDispatcherWith(o, w, hooks);
    ASSERT_FALSE(st) << c.forgejoURL;
    EXPECT_EQ(st.error().message(), c.error) << c.forgejoURL;
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace tolva::dispatcher::testing
