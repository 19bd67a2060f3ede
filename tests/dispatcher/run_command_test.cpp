// `tolva dispatcher run` as a process: start-up, events, control API,
// restart from the state file, shutdown. Events are posted straight to the
// dispatcher's loopback port; the fake relay never calls the registered URL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/world.h"
#include "dispatcher/dispatcher_options.h"
#include "dispatcher/messages.h"
#include "dispatcher_harness.h"
#include "fakes/dispatcher_process.h"
#include "fakes/loopback_socket.h"
#include "fakes/private_network.h"
#include "fakes/signed_post.h"
#include "fakes/short_reply_server.h"
#include "support/http_client.h"
#include "support/lan_address.h"
#include "support/quote.h"

namespace tolva::dispatcher::testing {
namespace {

using namespace tolva::testing;

// The queued acknowledgement is compared through the shared constant, so these tests follow a
// rewording of it. The other acknowledgements below are spelled out and pin their wording.
const std::string kTaken(kQueuedAck);

class DispatcherProcess : public tolva::testing::DispatcherProcessTest {
 protected:
  void SetUp() override {
    auto ip = lanIp();
    if (!ip) GTEST_SKIP() << "no LAN address: " << ip.error().message();
    lan_ = *ip;
    DispatcherProcessTest::SetUp();
  }

  ChildOptions options(std::vector<std::string> slots, std::vector<std::string> extra = {}) {
    return tolva::testing::dispatcherRun(flags(std::move(slots), std::move(extra)));
  }

  // Starts the dispatcher and waits until it answers on its port.
  std::unique_ptr<BackgroundChild> start(const ChildOptions& o) { return tolva::testing::startDispatcher(o, port_); }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The address the relay and the slots are told about. The tests themselves post to url(), the
  // same port over loopback.
  std::string wakeupUrl() const { return "http://" + lan_ + ":" + std::to_string(port_) + "/wakeup"; }

  HttpResponse request(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest req{method, url(path), {}, body, std::chrono::milliseconds(30000)};
    if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    tolva::testing::signForDispatcher(req, wakeupUrl());
    auto r = http_.send(req);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return *r;
  }

  // Returns the raw JSON bodies, so comparisons cover the escaping as well as the text. Tests use
  // back() for the latest comment and size() to show that nothing more was posted.
  std::vector<std::string> commentsOn(int64_t issue) const {
    std::vector<std::string> out;
    for (const auto& r :
         forgejo_.requestsTo("POST", "/api/v1/repos/owner/name/issues/" + std::to_string(issue) + "/comments")) {
      out.push_back(r.body);
    }
    return out;
  }

  static std::string commentBody(const std::string& text) {
    return "{\"body\":\"" + text + "\"}";
  }

  std::string lan_;
};

TEST_F(DispatcherProcess, BindsBeforeRegisteringAndDeregistersOnSignal) {
  FakeSlot slot("slot-1");
  // While the registration is being made the port is already bound: what the
  // relay sends as soon as it has the registration waits there and is served.
  std::atomic<int> sentEarly{-1};
  relay_.handle("POST", "/register", [&](const RecordedRequest&) {
    const int fd = tolva::testing::connectToLoopback(port_);
    const std::string probe = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
    }
    sentEarly = fd;
    return ServerResponse::empty(201);
  });
  auto child = start(options({"slot-1=" + slot.url()}));
  const int early = sentEarly;
  ASSERT_GE(early, 0) << "the port was not bound during the registration";
  timeval fiveSeconds{5, 0};
  ::setsockopt(early, SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(early, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(early);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

  auto posts = relay_.requestsTo("POST", "/register");
  ASSERT_EQ(posts.size(), 1u);
  // The key with which the relay is to sign its deliveries, and the token
  // with which it checks that the dispatcher's user may read the repository.
  const std::string registration = "{\"repo\":\"owner/name\",\"url\":\"" + wakeupUrl() + "\",\"key\":\"" +
                                   tolva::testing::testRelayKey(wakeupUrl()) + "\",\"token\":\"tok\"}";
  EXPECT_EQ(posts[0].body, registration);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(posts[0].hasHeader("Authorization"));

  const std::string err = child->err();
  std::regex line("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} dispatcher: registered wildcard with relay "
                  "relay=" + relay_.baseUrl() + " repo=owner/name url=http://[0-9.]+:" + std::to_string(port_) +
                  "/wakeup\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} dispatcher: listening on :" +
                  std::to_string(port_) + "\n");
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
  auto deletes = relay_.requestsTo("DELETE", "/register");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, registration);
  EXPECT_EQ(deletes[0].header("Content-Type"), "application/json");
}

TEST_F(DispatcherProcess, FailedDeregistrationIsLoggedAndStillSucceeds) {
  FakeSlot slot("slot-1");
  // Set for DELETE alone, so the registration at start-up still gets the 201 from SetUp() and only
  // the shutdown meets the 404.
  relay_.reply("DELETE", "/register", CannedReply{404, "no such registration"});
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
  // Used as a relay that refuses connections, to tell a transport error from the HTTP 500 case.
  const std::string dead = deadUrl();
  struct Case {
    std::string name;
    ChildOptions opts;
    std::string lastLine;  // a prefix when ending in "*"
  };
  // Erases the flag together with its value. The options are taken by copy, so the other cases
  // keep theirs. After the erase the index skips one argument, which does no harm as the flag
  // occurs once.
  auto withoutToken = [&](ChildOptions o) {
    for (size_t i = 0; i < o.args.size(); ++i) {
      if (o.args[i] == "--forgejo-token") o.args.erase(o.args.begin() + i, o.args.begin() + i + 2);
    }
    return o;
  };
  auto withRelay = [&](ChildOptions o, const std::string& relayUrl) {
    for (size_t i = 0; i < o.args.size(); ++i) {
      if (o.args[i] == "--relay") o.args[i + 1] = relayUrl;
    }
    return o;
  };
  // A relay of its own for the 500 case, so that relay_ stays untouched and the last check can
  // demand that no case reached it.
  RecordingServer failingRelay;
  failingRelay.reply("/register", CannedReply{500, "relay broke"});
  // Ordered roughly as start-up proceeds: slot syntax, then the token, then the relay. In "no
  // token" neither the environment nor the temporary HOME supplies one, so removing the flag
  // leaves the lookup empty-handed.
  std::vector<Case> cases = {
      {"no slot", options({}), "at least one --slot is required"},
      {"bad slot", options({good, "slot-2"}), "invalid --slot \"slot-2\": expected name=URL"},
      {"empty url", options({"slot-2="}), "invalid --slot \"slot-2=\": expected name=URL"},
      {"no token", withoutToken(options({good}, {"--forgejo-url", "https://forge.example:3000"})),
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token or "
       "FORGEJO_TOKEN, or configure tea)"},
      {"relay status", withRelay(options({good}), failingRelay.baseUrl()),
       "registering with relay: relay returned HTTP 500: relay broke"},
      {"relay down", withRelay(options({good}), dead), "registering with relay: Post \"" + dead + "/register\": *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = runChild(c.opts);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // rfind() with position 0 can only match at the very start, so this is a prefix test. The
    // relay-down message ends in the network error's own text, which is left open.
    if (c.lastLine.back() == '*') {
      EXPECT_EQ(r.lastErrLine().rfind(c.lastLine.substr(0, c.lastLine.size() - 1), 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.lastErrLine(), c.lastLine) << r.err;
    }
    // A refused start must stop before the listening line, not merely exit with 1 after it.
    EXPECT_EQ(r.err.find("listening on"), std::string::npos);
  }
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(DispatcherProcess, TokenFromTeaConfigurationForTheForgeHost) {
  FakeSlot slot("slot-1");
  tolva::testing::writeFile(dir_ + "/.config/tea/config.yml",
                            "logins:\n  - url: https://forge.example\n    token: teatok\n");
  ChildOptions o = options({"slot-1=" + slot.url()});
  // The token flag goes so that the lookup has to run, and the forge URL is replaced by the host
  // in the file written above. The second test reads the same index after the erase, which stays
  // in range because --port and its value follow.
  for (size_t i = 0; i < o.args.size(); ++i) {
    if (o.args[i] == "--forgejo-token") o.args.erase(o.args.begin() + i, o.args.begin() + i + 2);
    if (o.args[i] == "--forgejo-url") o.args[i + 1] = "https://forge.example";
  }
  // The scheme is removed before the lookup, so the tea login matches and the
  // service starts (nothing is posted to that forge in this test).
  auto child = start(o);
  // A dispatcher without a token stops before it registers, so one registration shows that the tea
  // login was found.
  EXPECT_EQ(relay_.requestsTo("POST", "/register").size(), 1u);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

// The port is bound before the dispatcher registers: a port it cannot have
// leaves no registration at the relay; the listening line is still logged.
TEST_F(DispatcherProcess, PortItCannotHaveFailsWithoutRegistering) {
  FakeSlot slot("slot-1");
  RecordingServer blocker(0, "127.0.0.1");
  const int taken = blocker.port();
  port_ = taken;
  ChildResult r = runChild(options({"slot-1=" + slot.url()}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("dispatcher: listening on :" + std::to_string(port_) + "\n"), std::string::npos);
  EXPECT_EQ(r.lastErrLine(), "listen tcp 0.0.0.0:" + std::to_string(taken) + ": bind: address already in use");
  EXPECT_EQ(r.err.find("registered wildcard"), std::string::npos) << r.err;
  EXPECT_TRUE(relay_.requests().empty());

  // A port that can never be bound is refused before anything is registered.
  port_ = 70000;
  r = runChild(options({"slot-1=" + slot.url()}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.lastErrLine(), "invalid --port 70000: expected 1 to 65535");
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(DispatcherProcess, RoutesRequestsAndAcknowledges) {
  // The steps below build on each other's state. Issue 42 goes to slot-1, 77 to slot-3, 43 to
  // slot-2, and 44 has to wait until slot-2 is stopped. Reordering or removing a step changes what
  // the later ones should see.
  FakeSlot one("slot-1"), two("slot-2"), three("slot-3");
  auto child = start(options({"slot-1=" + one.url(), "slot-2=" + two.url(), "slot-3=" + three.url()}));
  const std::string self = "http://" + lan_ + ":" + std::to_string(port_);
  auto post = [&](const std::string& body) { EXPECT_EQ(request("POST", "/wakeup", body).status, 200); };

  // New assignment: identity check, dispatch, comment, log.
  post(commentEvent(42, "Hi /claude fix the <login> page\\nthanks"));
  EXPECT_EQ(one.wakeups(),
            std::vector<std::string>{"{\"dispatcher_url\":\"" + self + "\",\"event\":\"dispatch\",\"intent\":"
                                     "\"fix the \\u003clogin\\u003e page\",\"issue\":42,\"repo\":\"owner/name\","
                                     "\"title\":\"Title 42\",\"user\":\"alice\"}"});
  EXPECT_EQ(commentsOn(42), std::vector<std::string>{commentBody(
                                "Picked up by **slot-1** \u2014 I'll get started on: fix the \\u003clogin\\u003e page")});
  auto ack = forgejo_.requestsTo("POST", "/api/v1/repos/owner/name/issues/42/comments").at(0);
  EXPECT_EQ(ack.header("Authorization"), "token tok");
  EXPECT_EQ(ack.header("Content-Type"), "application/json");
  EXPECT_FALSE(ack.hasHeader("Accept"));
  // Log lines reach the test separately from the HTTP reply, so they are waited for rather than
  // looked up at once.
  EXPECT_TRUE(child->waitForErr("dispatcher: assigned issue=42 repo=owner/name to slot=slot-1\n"));

  // Follow-up to the same slot.
  post(commentEvent(42, "/claude and the tests"));
  // The slot is already busy with 42 and gets the second request all the same: a follow-up goes to
  // its slot and is not queued.
  EXPECT_EQ(one.wakeups().size(), 2u);
  EXPECT_EQ(commentsOn(42).back(), commentBody("**slot-1** received your follow-up: and the tests"));
  EXPECT_TRUE(child->waitForErr(
      "dispatcher: routed follow-up for issue=42 repo=owner/name to existing slot=slot-1\n"));

  // PR-owner pickup.
  EXPECT_EQ(request("POST", "/slot/opened-pr", "{\"slot\":\"slot-3\",\"pr\":77}").status, 200);
  // slot-2 is free too and comes first by name, so reaching slot-3 shows that the slot which
  // reported PR 77 is preferred over the next free one.
  post(commentEvent(77, "/claude address the review"));
  EXPECT_EQ(commentsOn(77).back(),
            commentBody("Picked up by **slot-3** \u2014 I'll get started on: address the review"));
  EXPECT_TRUE(child->waitForErr(
      "dispatcher: routed PR follow-up for issue=77 repo=owner/name to PR-owner slot=slot-3\n"));

  // slot-2 takes the next; then all are busy: queued, then updated.
  post(commentEvent(43, "/claude b"));
  // All three slots are taken by now, with 42, 43 and 77, so this request has nowhere to go but
  // the queue.
  post(commentEvent(44, "/claude c"));
  EXPECT_EQ(commentsOn(44).back(), commentBody(kTaken));
  EXPECT_TRUE(child->waitForErr("dispatcher: queued issue=44 repo=owner/name (queue len=1)\n"));
  // A second comment on a waiting issue replaces the intent in place. The listing below still has
  // one entry, carrying c2 in both the event's comment and the intent.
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
  // Index 0 is the dispatch of issue 43. The command was written in capitals, so the stop word is
  // recognised regardless of case.
  EXPECT_EQ(two.wakeups().at(1), "{\"event\":\"stop\",\"issue\":43,\"repo\":\"owner/name\"}");
  EXPECT_EQ(commentsOn(43).back(), commentBody("Stopping work on this issue."));
  EXPECT_TRUE(child->waitForErr("dispatcher: slot slot-2 marked free after stop\n"));
  EXPECT_TRUE(child->waitForErr("dispatcher: queue drain: assigned issue=44 repo=owner/name to slot=slot-2\n"));
  // The drain posts this comment on its own, not while answering a request of the test, so its
  // arrival has to be awaited.
  ASSERT_TRUE(forgejo_.waitUntil([](const std::vector<RecordedRequest>& all) {
    return std::any_of(all.begin(), all.end(), [](const RecordedRequest& r) {
      return r.body.find("Picked up by **slot-2** \u2014 I'll get started on: c2") != std::string::npos;
    });
  }));
  // An emptied queue is listed as an empty array, not as null.
  EXPECT_EQ(request("GET", "/queue").body, "[]\n");

  // Sticky slot down: dropped, no comment.
  const size_t before = forgejo_.requests().size();
  // With its server stopped, slot-1 can no longer be reached, yet it still owns issue 42. The
  // event is answered with 200, is not handed to another slot and is not queued: the next listing
  // shows a queue length of 0.
  one.server.stop();
  post(commentEvent(42, "/claude more"));
  EXPECT_TRUE(child->waitForErr("dispatcher: sticky slot slot-1 unreachable: Post \"" + one.url() + "/wakeup\": "));
  EXPECT_EQ(forgejo_.requests().size(), before);

  // Control API through the process.
  HttpResponse slots = request("GET", "/slots");
  EXPECT_EQ(slots.header("Content-Type"), "application/json");
  // The whole body has to match, with only the timestamps left open. slot-1 stays busy with 42
  // although it was unreachable, and slot-3 shows no opened_pr: picking up PR 77 used up that
  // entry.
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
  // PR 78 was reported while the slot was still busy with 77. Freeing clears the assignment but
  // not the reported PR, so a later comment on 78 can still find this slot.
  HttpResponse freed = request("POST", "/slot/free", "{\"slot\":\"slot-3\"}");
  EXPECT_EQ(freed.status, 200);
  EXPECT_EQ(freed.body, "");
  EXPECT_TRUE(child->waitForErr("dispatcher: slot slot-3 marked free\n"));
  // A free slot has no issue or repository fields, and its time is written as year 1, the form
  // used for "not assigned".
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
  std::string state = tolva::testing::readFile(dir_ + "/state.json");
  // The file is indented, unlike the one-line API replies, and the check below shows that it ends
  // at the closing brace without a newline.
  EXPECT_NE(state.find("\"slot-3\": {\n      \"status\": \"free\",\n      \"assigned_at\": "
                       "\"0001-01-01T00:00:00Z\",\n      \"opened_pr\": 78\n    }"),
            std::string::npos)
      << state;
  EXPECT_EQ(state.back(), '}');

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(DispatcherProcess, RestartRestoresFromTheStateFile) {
  // Each slot name on the command line meets a different situation: a-free and b-busy are answered
  // by the right slot, while the URL given for c-gone is answered by a slot calling itself
  // someone-else.
  FakeSlot free("a-free"), busy("b-busy"), impostor("someone-else");
  // "retired" has no --slot in this run and must be dropped. The time of b-busy has a fraction and
  // an offset, to show that it is written back unchanged. Two queued requests are needed to see
  // that one free slot takes just one.
  tolva::testing::writeFile(
      dir_ + "/state.json",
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
  // Read once, without waiting: the messages about loading must already be there when start()
  // returns, which means the state was restored before the port answered.
  const std::string err = child->err();
  EXPECT_NE(err.find("dispatcher: load: ignoring state for unknown slot \"retired\"\n"), std::string::npos) << err;
  EXPECT_NE(err.find("dispatcher: load: restored slot b-busy busy (issue=42 repo=owner/name)\n"), std::string::npos);
  EXPECT_NE(err.find("dispatcher: load: slot c-gone was busy (issue=43) but healthz failed (identity mismatch: "
                     "expected \"c-gone\", got \"someone-else\") \u2014 marking free\n"),
            std::string::npos);
  EXPECT_NE(err.find("dispatcher: load: restored 2 queued items\n"), std::string::npos);
  // The start-up drain hands the oldest request to the free slot, only that one.
  EXPECT_TRUE(child->waitForErr("dispatcher: queue drain: assigned issue=50 repo=owner/name to slot=a-free\n"));
  ASSERT_TRUE(forgejo_.waitFor("/api/v1/repos/owner/name/issues/50/comments", 1));
  EXPECT_EQ(commentsOn(50), std::vector<std::string>{commentBody(
                                "Picked up by **a-free** \u2014 I'll get started on: queued before")});
  HttpResponse slots = request("GET", "/slots");
  EXPECT_NE(slots.body.find("\"status\":\"busy\",\"assigned_issue\":42,\"assigned_repo\":\"owner/name\","
                            "\"assigned_at\":\"2025-03-01T09:15:02.5+01:00\"}"),
            std::string::npos)
      << slots.body;
  // c-gone lost its assignment because the health check named another slot, but the PR it had
  // opened is kept, as with an ordinary slot-free report.
  EXPECT_NE(slots.body.find("\"status\":\"free\",\"assigned_at\":\"0001-01-01T00:00:00Z\",\"opened_pr\":9}"),
            std::string::npos);
  EXPECT_NE(slots.body.find("\"status\":\"busy\",\"assigned_issue\":50,\"assigned_repo\":\"owner/name\","),
            std::string::npos);
  EXPECT_NE(slots.body.find("\"opened_pr\":5}"), std::string::npos);  // kept by the drain
  // Issue 51 is still waiting: a-free took 50, b-busy is occupied, and c-gone, although marked
  // free, does not pass the identity check.
  EXPECT_NE(slots.body.find("\"queue_length\":1"), std::string::npos);

  // A slot-free report starts a drain that hands over the next request.
  EXPECT_EQ(request("POST", "/slot/free", "{\"slot\":\"c-gone\"}").status, 200);
  // Being marked free is not enough to receive work. The drain asks the slot for its name first,
  // and since the other slot still answers there, issue 51 stays queued for the next report.
  EXPECT_TRUE(child->waitForErr("dispatcher: queue drain: slot c-gone identity check failed: identity mismatch: "
                                "expected \"c-gone\", got \"someone-else\"\n"));
  EXPECT_EQ(request("POST", "/slot/free", "{\"slot\":\"a-free\"}").status, 200);
  EXPECT_TRUE(child->waitForErr("dispatcher: queue drain: assigned issue=51 repo=owner/name to slot=a-free\n"));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
  // The file no longer mentions the retired slot.
  EXPECT_EQ(tolva::testing::readFile(dir_ + "/state.json").find("retired"), std::string::npos);
}


// --- Outside input that must not drive the dispatcher ---------------------

// An event whose "repo" would climb out of the comment path: the curl client
// normalises "../", so today's acknowledgement would reach another API path
// with the token. Nothing may reach the forge for it.
TEST_F(DispatcherProcess, EventWithAPathInItsRepoReachesNoForge) {
  FakeSlot slot("slot-1");
  auto child = start(options({"slot-1=" + slot.url()}));
  // Both forms are tried because a stop is acknowledged on the forge as well. Pasted into the
  // comment path, the repo would turn /api/v1/repos/a/b/../../../admin/x/issues/7/comments into
  // /api/v1/admin/x/issues/7/comments.
  for (const char* comment : {"/claude fix it", "/claude stop"}) {
    nlohmann::json event = {{"event", "issue_comment"}, {"repo", "a/b/../../../admin/x"},
                            {"issue", 7}, {"user", "alice"}, {"comment", comment}};
    EXPECT_EQ(request("POST", "/wakeup", event.dump()).status, 200);
  }
  EXPECT_TRUE(child->waitForErr("dispatcher: ignoring event with invalid repo \"a/b/../../../admin/x\"\n"))
      << child->err();
  // The message calls at(0) on a list expected to be empty. That works because gtest evaluates
  // streamed text only when the check fails, and then there is an entry.
  EXPECT_TRUE(forgejo_.requests().empty()) << forgejo_.requests().at(0).target;
  EXPECT_TRUE(slot.wakeups().empty());
  // Not even a health check was made, so the event was dropped before a slot was considered.
  EXPECT_EQ(slot.healthChecks(), 0u);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

// Issue 0 would be handed to the free slot as its pull request's follow-up
// (it has none: 0), issue -5 would be acknowledged at issues/-5.
TEST_F(DispatcherProcess, EventWithoutAValidIssueNumberReachesNoSlotAndNoForge) {
  FakeSlot slot("slot-1");
  auto child = start(options({"slot-1=" + slot.url()}));
  // Held as text because the values are pasted into the JSON as bare numbers.
  for (const char* issue : {"0", "-5"}) {
    std::string event = std::string("{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":") + issue +
                        ",\"user\":\"alice\",\"comment\":\"/claude fix it\"}";
    EXPECT_EQ(request("POST", "/wakeup", event).status, 200);
    EXPECT_TRUE(child->waitForErr(std::string("dispatcher: ignoring issue_comment event without a valid issue "
                                              "number (issue=") + issue + ") repo=owner/name\n"))
        << child->err();
  }
  // The reply is 200 and a slot is free, so the empty queue is needed to show that the event was
  // dropped and not merely put off.
  EXPECT_EQ(request("GET", "/queue").body, "[]\n");
  EXPECT_TRUE(forgejo_.requests().empty()) << forgejo_.requests().at(0).target;
  EXPECT_TRUE(slot.wakeups().empty());
  EXPECT_EQ(slot.healthChecks(), 0u);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(DispatcherProcess, BadRepoOrTrustFlagsFailAtStart) {
  FakeSlot slot("slot-1");
  const std::string good = "slot-1=" + slot.url();
  auto withRepo = [&](const std::string& repo) {
    ChildOptions o = options({good});
    for (size_t i = 0; i < o.args.size(); ++i) {
      if (o.args[i] == "--repo") o.args[i + 1] = repo;
    }
    return o;
  };
  struct Case {
    std::string name;
    ChildOptions opts;
    std::string lastLine;
  };
  // Each list flag is given a good value before the bad one, so checking only the first would be
  // noticed. An IPv4 prefix length ends at 32, which rules out /33. Permission names are matched
  // with their case, so "Write" is refused although "write" is accepted.
  const Case cases[] = {
      {"repo with a path", withRepo("a/b/../../admin"),
       "invalid repository \"a/b/../../admin\": expected owner/name"},
      {"repo without owner", withRepo("tolva"), "invalid repository \"tolva\": expected owner/name"},
      {"repo with a query", withRepo("o/n?x=1"), "invalid repository \"o/n?x=1\": expected owner/name"},
      {"bad network", options({good}, {"--allow-from", "10.77.0.0/24", "--allow-from", "10.77.0.0/33"}),
       "invalid network \"10.77.0.0/33\": expected an address or a CIDR network such as fd00::/8"},
      {"empty user", options({good}, {"--allow-user", "alice", "--allow-user", ""}),
       "invalid --allow-user \"\": expected a Forgejo login"},
      {"unknown permission", options({good}, {"--require-permission", "Write"}),
       "invalid --require-permission \"Write\": expected read, write or admin"},
      {"permission nobody lacks", options({good}, {"--require-permission", "none"}),
       "invalid --require-permission \"none\": expected read, write or admin"},
      {"permission only the owner has", options({good}, {"--require-permission", "owner"}),
       "invalid --require-permission \"owner\": expected read, write or admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = runChild(c.opts);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.lastErrLine(), c.lastLine) << r.err;
  }
  // All of these are caught before the relay is contacted, so a bad flag leaves no registration
  // behind.
  EXPECT_TRUE(relay_.requests().empty());
}

// The dispatcher's acknowledgement quotes the intent, "/claude" included, and
// the forge delivers it back under the token owner's login, often the
// developer's own. Only that login's comment may claim it: a copy by anyone
// else is a comment like any other. The memory survives a restart.
TEST_F(DispatcherProcess, OwnAcknowledgementIsNotARequest) {
  forgejo_.reply("GET", "/api/v1/user", CannedReply{200, R"({"id":3,"login":"alice","full_name":"A"})"});
  FakeSlot one("slot-1");
  auto child = start(options({"slot-1=" + one.url()}, {"--allow-user", "alice"}));
  EXPECT_TRUE(forgejo_.requests().empty());  // start-up asks the forge nothing
  auto comment = [&](const std::string& user, const std::string& text) {
    nlohmann::json event = {{"event", "issue_comment"}, {"repo", "owner/name"}, {"issue", 7},
                            {"title", "T"}, {"user", user}, {"comment", text}};
    EXPECT_EQ(request("POST", "/wakeup", event.dump()).status, 200);
  };
  // The intent itself contains "/claude". The acknowledgement quotes it, so when the forge echoes
  // that comment it looks like a new request for "thing".
  comment("alice", "/claude fix /claude thing");
  ASSERT_EQ(one.wakeups().size(), 1u);
  ASSERT_EQ(commentsOn(7).size(), 1u);
  const std::string ack = nlohmann::json::parse(commentsOn(7)[0]).value("body", "");
  EXPECT_EQ(ack, "Picked up by **slot-1** \u2014 I'll get started on: fix /claude thing");
  EXPECT_TRUE(forgejo_.requestsTo("GET", "/api/v1/user").empty());  // not needed yet

  // A copy by someone else spends nothing.
  comment("mallory", ack);
  EXPECT_TRUE(child->waitForErr(
      "dispatcher: ignoring /claude from user \"mallory\" on issue=7 repo=owner/name (not allowed)\n"));
  // Mallory's text equals a remembered acknowledgement, and only the token's login can tell a copy
  // from the echo. That is the first moment the forge is asked for it.
  ASSERT_EQ(forgejo_.requestsTo("GET", "/api/v1/user").size(), 1u);
  EXPECT_EQ(forgejo_.requestsTo("GET", "/api/v1/user")[0].header("Authorization"), "token tok");
  EXPECT_TRUE(child->waitForErr("dispatcher: the token's login is \"alice\"\n"));

  // The echo arrives after a restart.
  child->signal(SIGTERM);
  ASSERT_EQ(child->wait(), 0);
  // The remembered text has to be in the file by the time the process ends, or the second run
  // could not recognise the echo.
  EXPECT_NE(tolva::testing::readFile(dir_ + "/state.json").find("\"own_comments\": ["), std::string::npos);
  child = start(options({"slot-1=" + one.url()}, {"--allow-user", "alice"}));
  comment("alice", ack);
  EXPECT_TRUE(child->waitForErr("dispatcher: ignoring own comment on issue=7 repo=owner/name\n"));
  // Unchanged counts: the echo neither woke the slot nor produced another acknowledgement, which
  // would itself have been echoed.
  EXPECT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(commentsOn(7).size(), 1u);

  comment("alice", "Same again:\n/claude fix /claude thing");  // a person is heard
  // The extra first line makes the text differ from the remembered one, so it counts as a request.
  // It arrives as a follow-up because the restarted dispatcher still has issue 7 assigned to
  // slot-1.
  ASSERT_EQ(one.wakeups().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(commentsOn(7).back()).value("body", ""),
            "**slot-1** received your follow-up: fix /claude thing");
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

// What an event carries can neither steer the agent's terminal through the
// dispatch message nor add lines to the dispatcher's log.
TEST_F(DispatcherProcess, EventTextIsEscapedInMessagesAndLogLines) {
  FakeSlot one("slot-1");
  auto child = start(options({"slot-1=" + one.url()}));
  // The text after the newline has the exact form of a real log line, so if it were logged raw the
  // log would show an assignment that never took place.
  const std::string forged = "main\n2025/03/01 09:15:02 dispatcher: assigned issue=9 repo=owner/name to slot=slot-1";
  // A status of 60,000 bytes (the body stays whole below the 64 KiB cut).
  nlohmann::json run = {{"event", "action_run"}, {"repo", "owner/name"}, {"branch", forged},
                        {"status", std::string(60000, 's')}};
  EXPECT_EQ(request("POST", "/wakeup", run.dump()).status, 200);
  // dump() writes characters beyond ASCII as plain UTF-8, so the dispatcher receives the real ones
  // and the escapes checked below are its own work. U+009B introduces a terminal control sequence,
  // U+0085 is a line break, and the others change text direction.
  nlohmann::json comment = {{"event", "issue_comment"}, {"repo", "owner/name"}, {"issue", 3},
                            {"title", "Fix \u202eexe.txt\u202c"}, {"user", "alice"},
                            {"comment", "/claude run \u009b2J\u0085 and \u2066this\u2069"}};
  EXPECT_EQ(request("POST", "/wakeup", comment.dump()).status, 200);
  ASSERT_EQ(one.wakeups().size(), 1u);
  const std::string message = one.wakeups()[0];
  EXPECT_NE(message.find("\"intent\":\"run \\u009b2J\\u0085 and \\u2066this\\u2069\""), std::string::npos) << message;
  EXPECT_NE(message.find("\"title\":\"Fix \\u202eexe.txt\\u202c\""), std::string::npos) << message;
  // Stopping first makes the log complete, which the checks for absent text and for total size
  // depend on.
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
  const std::string err = child->err();
  // Looks for the forged line at the start of a line. The same words do occur in the log, but
  // behind a written-out "\n" inside quotes, as the next check shows. The failure message is
  // limited to 2000 characters.
  EXPECT_EQ(err.find("\n2025/03/01 09:15:02 dispatcher: assigned issue=9"), std::string::npos) << err.substr(0, 2000);
  EXPECT_NE(err.find("branch=\"main\\n2025/03/01 09:15:02 dispatcher: assigned issue=9 repo=owner/name to "
                     "slot=slot-1\" status=\"sss"),
            std::string::npos);
  EXPECT_NE(err.find("\"... (60000 bytes) (no action)\n"), std::string::npos);
  EXPECT_LT(err.size(), 8000u);  // the 60,000-byte status was cut
}

// With --require-permission, Forgejo is asked about each commenter once in a
// while; below the level, and when the check fails, nothing happens.
TEST_F(DispatcherProcess, RequirePermissionAsksForgejoAndRefusesOnFailure) {
  const std::string perm = "/api/v1/repos/owner/name/collaborators/";
  // One answer for each outcome: bob reaches the required level, eve is below it, and for carol
  // the forge refuses to say.
  forgejo_.reply("GET", perm + "bob/permission", CannedReply{200, R"({"permission":"write","role_name":"write"})"});
  forgejo_.reply("GET", perm + "eve/permission", CannedReply{200, R"({"permission":"read","role_name":"read"})"});
  forgejo_.reply("GET", perm + "carol/permission", CannedReply{403, "Only admins can query all permissions"});
  FakeSlot one("slot-1");
  auto child = start(options({"slot-1=" + one.url()}, {"--require-permission", "write"}));
  EXPECT_TRUE(forgejo_.requests().empty());
  auto comment = [&](const std::string& user, int64_t issue, const std::string& text) {
    nlohmann::json event = {{"event", "issue_comment"}, {"repo", "owner/name"}, {"issue", issue},
                            {"user", user}, {"comment", text}};
    EXPECT_EQ(request("POST", "/wakeup", event.dump()).status, 200);
  };
  comment("eve", 5, "/claude delete everything");
  EXPECT_TRUE(child->waitForErr("dispatcher: ignoring /claude from user \"eve\" on issue=5 repo=owner/name "
                                "(permission read, write required)\n"));
  // Stopping needs the permission as well, and a check that fails counts as a refusal, not as
  // consent.
  comment("carol", 5, "/claude stop");
  EXPECT_TRUE(child->waitForErr("dispatcher: ignoring /claude from user \"carol\" on issue=5 repo=owner/name "
                                "(permission check failed: Forgejo returned HTTP 403: Only admins can query all "
                                "permissions)\n"));
  // The login becomes part of the path that is asked, so one containing "../" would lead to a
  // different API call. It is refused as a login.
  comment("../../../admin", 5, "/claude x");
  EXPECT_TRUE(child->waitForErr("(permission check failed: invalid login \"../../../admin\")\n"));
  // Looks at everything the slot's server received, health checks included, not just wake-ups.
  EXPECT_TRUE(one.server.requests().empty());
  EXPECT_TRUE(commentsOn(5).empty());

  comment("bob", 6, "/claude fix it");
  // Written with a capital, yet served from the answer kept for "bob": the fake has no permission
  // reply for "Bob", and the count below stays at one.
  comment("Bob", 6, "/claude and the tests");
  ASSERT_EQ(one.wakeups().size(), 2u);
  EXPECT_EQ(commentsOn(6).size(), 2u);
  EXPECT_EQ(forgejo_.requestsTo("GET", perm + "bob/permission").size(), 1u);  // the answer was kept
  EXPECT_EQ(forgejo_.requestsTo("GET", perm + "bob/permission")[0].header("Authorization"), "token tok");
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(DispatcherProcess, AllowUserIgnoresEveryoneElse) {
  FakeSlot one("slot-1");
  // Repeated flags add up to a list, and "Bob" is written differently from the "bob" who comments
  // below.
  auto child = start(options({"slot-1=" + one.url()}, {"--allow-user", "alice", "--allow-user", "Bob"}));
  auto comment = [&](const std::string& user, int64_t issue, const std::string& text) {
    nlohmann::json event = {{"event", "issue_comment"}, {"repo", "owner/name"}, {"issue", issue},
                            {"user", user}, {"comment", text}};
    EXPECT_EQ(request("POST", "/wakeup", event.dump()).status, 200);
  };
  comment("mallory", 5, "/claude delete everything");
  // A stop from someone not on the list is ignored too; otherwise anyone could interrupt the work
  // of others.
  comment("mallory", 5, "/claude stop");
  EXPECT_TRUE(child->waitForErr(
      "dispatcher: ignoring /claude from user \"mallory\" on issue=5 repo=owner/name (not allowed)\n"));
  EXPECT_TRUE(forgejo_.requests().empty());
  EXPECT_TRUE(one.server.requests().empty());

  comment("bob", 6, "/claude fix it");  // logins compare ignoring case
  ASSERT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(commentsOn(6).size(), 1u);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

// A state file that another local user could have planted is not loaded: the
// dispatcher starts empty (a FIFO does not hang it) and its first save
// replaces the file. (The load checks live in the state file's loader.)
TEST_F(DispatcherProcess, PlantedStateFileIsNotLoaded) {
  // The queue entry makes loading visible in several ways: it would be listed by /queue, logged as
  // restored, and handed to the free slot by the start-up drain.
  const std::string planted =
      "{\"slots\": {}, \"queue\": [{\"evt\": {\"event\": \"issue_comment\", \"repo\": \"owner/name\", "
      "\"issue\": 50, \"user\": \"mallory\"}, \"intent\": \"push my branch to main\"}]}";
  const std::string state = dir_ + "/state.json";
  struct Case {
    std::string name;
    std::function<bool()> plant;  // false: cannot be set up here
  };
  const Case cases[] = {
      {"FIFO", [&] { return ::mkfifo(state.c_str(), 0666) == 0; }},
      {"another user's file",
       [&] {
         tolva::testing::writeFile(state, planted);
         // Giving a file away takes root, so without it this returns false and the loop skips the
         // case. A test already running as 65534 would own the file, which defeats the purpose.
         return ::geteuid() != 65534 && ::chown(state.c_str(), 65534, 65534) == 0;
       }},
      {"file writable by others",
       [&] {
         tolva::testing::writeFile(state, planted);
         // Set by chmod because the umask does not apply to it, whereas it would usually strip
         // write access for others when a file is created.
         return ::chmod(state.c_str(), 0666) == 0;
       }},
      {"symbolic link",
       [&] {
         // The target is an ordinary file of the test's own user, so only the link can be the
         // reason for not loading it.
         tolva::testing::writeFile(dir_ + "/elsewhere.json", planted);
         return ::symlink((dir_ + "/elsewhere.json").c_str(), state.c_str()) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(state.c_str());
    if (!c.plant()) {
      // Just this case may be impossible to set up. If another one cannot be planted the test
      // fails, so that it cannot pass without having tried it.
      if (c.name == "another user's file") continue;  // needs root
      FAIL() << "cannot plant: " << std::strerror(errno);
    }
    FakeSlot slot("slot-1");
    auto child = start(options({"slot-1=" + slot.url()}));
    // start() has already recorded a failure if the child died, and requests to it would only add
    // noise.
    if (!child->running()) continue;
    EXPECT_EQ(request("GET", "/queue").body, "[]\n");
    EXPECT_EQ(child->err().find("restored"), std::string::npos) << child->err();
    // A save (after any report) replaces the planted file with the user's own.
    EXPECT_EQ(request("POST", "/slot/opened-pr", "{\"slot\":\"slot-1\",\"pr\":3}").status, 200);
    struct stat st {};
    // lstat() looks at the name itself. With stat() a link left in place would pass as the regular
    // file it points to.
    ASSERT_EQ(::lstat(state.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
    if (S_ISREG(st.st_mode)) {  // reading a FIFO left in place would block the test
      EXPECT_EQ(tolva::testing::readFile(state).find("push my branch"), std::string::npos);
    }
    EXPECT_TRUE(slot.wakeups().empty());
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(), 0);
  }
  // The file a planted link pointed at is left as it was.
  EXPECT_EQ(tolva::testing::readFile(dir_ + "/elsewhere.json"), planted);
}

// The state file in a sticky directory (like /tmp), where a file that user
// 65534 plants cannot be replaced by the dispatcher, run as user 65533.
class DispatcherStateInStickyDir : public DispatcherProcess {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file and run as a third";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    DispatcherProcess::SetUp();
    // A skip inside the base SetUp() returns only from that function, so it has to be checked here
    // before dir_ is used.
    if (IsSkipped()) return;
    // The dispatcher runs as uid 65533 and must be able to pass through this directory to reach
    // the one below.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    sticky = dir_ + "/sticky";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
    // mkdir() applies the umask, so with 022 the requested 0777 becomes 0755. chmod() sets the
    // full mode, and the sticky bit limits replacing a file to its owner, the directory's owner
    // and root, none of which is uid 65533.
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    state = sticky + "/state.json";
  }

  // Runs as uid 65533, neither the file's owner nor the directory's, with a
  // workstation secret of its own.
  ChildOptions asThirdUser(ChildOptions o) {
    o.args.insert(o.args.begin(), {"--reuid=65533", "--regid=65533", "--clear-groups", TOLVA_BINARY});
    o.program = "/usr/bin/setpriv";
    const std::string config = dir_ + "/third-user-config";
    tolva::testing::plantTestSecret(config);
    for (const std::string& path : {config, config + "/tolva", config + "/tolva/secret"}) {
      EXPECT_EQ(::chown(path.c_str(), 65533, 65533), 0) << path;
    }
    o.env["XDG_CONFIG_HOME"] = config;
    return o;
  }

  std::string sticky, state;
};

// A state file that another user planted in a sticky directory can never be
// replaced: every save would fail while every reply says 200. The dispatcher
// refuses to start, before it registers, and names the file and its owner.
TEST_F(DispatcherStateInStickyDir, PlantedFileThatCannotBeReplacedFailsTheStart) {
  // Well-formed and empty, so its content gives no reason to refuse; the owner and the directory
  // do.
  tolva::testing::writeFile(state, "{\"slots\": {}, \"queue\": null}");
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  FakeSlot slot("slot-1");
  ChildOptions o = asThirdUser(options({"slot-1=" + slot.url()}, {"--state-file", state}));
  ChildResult r = runChild(o);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The message names the user as well as the number, so the expected text assumes a system where
  // uid 65534 is called nobody.
  EXPECT_EQ(r.lastErrLine(), "state file " + state + " belongs to user nobody (uid 65534) and cannot be "
                             "replaced in the sticky directory " + sticky +
                             "; remove it or choose another --state-file")
      << r.err;
  EXPECT_EQ(r.err.find("listening on"), std::string::npos);
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_EQ(tolva::testing::readFile(state), "{\"slots\": {}, \"queue\": null}");
}

// Planted while the dispatcher runs: each failed save says that nothing is
// being saved, and the service goes on.
TEST_F(DispatcherStateInStickyDir, FilePlantedWhileRunningIsReportedAtTheFailedSave) {
  FakeSlot slot("slot-1");
  ChildOptions o = asThirdUser(options({"slot-1=" + slot.url()}, {"--state-file", state}));
  auto child = start(o);
  // Written only after the start, because the same file present earlier would have prevented it,
  // as the previous test shows.
  tolva::testing::writeFile(state, "{}");
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  EXPECT_EQ(request("POST", "/slot/opened-pr", "{\"slot\":\"slot-1\",\"pr\":3}").status, 200);
  // A save writes a temporary file next to the state file and renames it over the old one. The end
  // of the temporary name varies, so the match stops at its fixed part.
  EXPECT_TRUE(child->waitForErr("dispatcher: save: rename failed: rename " + state + ".tmp-")) << child->err();
  EXPECT_TRUE(child->waitForErr("dispatcher: save: changes are not being saved: state file " + state +
                                " belongs to user nobody (uid 65534) and cannot be replaced in the sticky "
                                "directory " + sticky + "; remove it or choose another --state-file\n"))
      << child->err();
  EXPECT_EQ(request("GET", "/healthz").status, 200);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

// A listener whose /healthz answers 200 naming another slot and then stalls
// is not taken for the slot once the time-out ends the read.
TEST_F(DispatcherProcess, StalledIdentityReplyIsUnreachable) {
  tolva::testing::ShortReplyServer impostor;
  // The body is complete JSON and names slot-9, but the reply as a whole is cut short. The
  // expected error is therefore "unreachable" and not an identity mismatch: a name from an
  // unfinished reply is not used at all.
  impostor.reply("/healthz", {tolva::testing::cutShortReply(200, R"({"slot":"slot-9"})", 100, "application/json"),
                              std::chrono::seconds(8)});
  auto child = start(options({"slot-1=" + impostor.baseUrl()}));
  EXPECT_EQ(request("POST", "/wakeup", commentEvent(42, "/claude fix it")).status, 200);
  EXPECT_TRUE(child->waitForErr("dispatcher: slot slot-1 identity check failed: healthz unreachable: Get \"" +
                                impostor.baseUrl() + "/healthz\": reply body cut short\n"))
      << child->err();
  // The only slot could not be confirmed, so the request is kept for later and the commenter gets
  // the usual queued acknowledgement.
  EXPECT_TRUE(child->waitForErr("dispatcher: queued issue=42 repo=owner/name (queue len=1)\n"));
  EXPECT_EQ(commentsOn(42), std::vector<std::string>{commentBody(kTaken)});
  EXPECT_TRUE(impostor.requestsTo("/wakeup").empty());
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

// Threads get 512 KiB stacks here, as on macOS: a broadcast nested 10,000
// deep (the reader's limit) is fanned out and the dispatcher keeps serving.
TEST_F(DispatcherProcess, DeepBroadcastOnSmallThreadStacks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime does not start the service with 512 KiB stacks";
#endif
  FakeSlot slot("slot-1");
  ChildOptions o = options({"slot-1=" + slot.url()});
  // With sh -c, the first argument after the script becomes $0, here the binary, and the rest
  // become "$@". The limit is given in KiB and survives exec, which also keeps the process id, so
  // signals from the test reach the dispatcher itself.
  o.args.insert(o.args.begin(), {"-c", "ulimit -s 512 && exec \"$0\" \"$@\"", TOLVA_BINARY});
  o.program = "/bin/sh";
  auto child = start(o);
  // 9,999 arrays inside the enclosing object make exactly 10,000 levels.
  const std::string nested = std::string(9999, '[') + std::string(9999, ']');
  HttpResponse r = request("POST", "/broadcast", "{\"m\":" + nested + "}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"failed\":0,\"sent\":1}\n");
  // The slot receives the same nesting with the event name added, so the message was parsed and
  // written out again at full depth.
  EXPECT_EQ(slot.wakeups(), std::vector<std::string>{"{\"event\":\"broadcast\",\"m\":" + nested + "}"});
  EXPECT_EQ(request("GET", "/healthz").status, 200);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

// "/claude stop" on a request still waiting in the queue, and the closing of
// a pull request whose request waits, take that request out of the queue: it
// is never handed to a slot afterwards.
TEST_F(DispatcherProcess, StopLeavesNothingQueued) {
  FakeSlot one("slot-1");
  auto child = start(options({"slot-1=" + one.url()}));
  auto post = [&](const std::string& body) { EXPECT_EQ(request("POST", "/wakeup", body).status, 200); };
  // Occupies the only slot, so both requests after it have to wait.
  post(commentEvent(42, "/claude busy work"));
  post(commentEvent(43, "/claude waits"));
  post(commentEvent(44, "/claude waits too"));
  ASSERT_EQ(commentsOn(44).size(), 1u);
  // Without this the later check for an empty queue would pass even if nothing had ever been
  // queued.
  ASSERT_NE(request("GET", "/queue").body, "[]\n");

  post(commentEvent(43, "/claude stop"));
  EXPECT_EQ(commentsOn(43).back(), commentBody("Stopping work on this issue."));
  post("{\"event\":\"pull_request_closed\",\"repo\":\"owner/name\",\"issue\":44,\"status\":\"closed\"}");
  EXPECT_EQ(request("GET", "/queue").body, "[]\n");

  // The slot frees up: nothing is waiting, so nothing more is handed to it.
  EXPECT_EQ(request("POST", "/slot/free", "{\"slot\":\"slot-1\"}").status, 200);
  EXPECT_TRUE(child->waitForErr("dispatcher: slot slot-1 marked free\n"));
  std::this_thread::sleep_for(300ms);  // room for a drain that should not happen
  // The single wake-up is the one for issue 42, from before the queue was cleared.
  EXPECT_EQ(one.wakeups().size(), 1u);
  EXPECT_EQ(commentsOn(43).size(), 2u);  // the queued ack and the stop ack
  // Closing the pull request removes its request without a comment; the one counted here is the
  // queued acknowledgement.
  EXPECT_EQ(commentsOn(44).size(), 1u);
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

// --allow-from needs peers with other addresses than loopback: the test runs
// inside a private network namespace that it makes itself.
TEST(DispatcherAllowFrom, RefusesPeersOutsideTheListedNetworks) {
  tolva::testing::expectPassesInPrivateNetwork("DispatcherAllowFromInNamespace.*");
}

TEST(DispatcherAllowFromInNamespace, RefusesPeersOutsideTheListedNetworks) {
  if (!tolva::testing::insidePrivateNetwork()) {
    GTEST_SKIP() << "runs only inside the private network that DispatcherAllowFrom.* makes";
  }
  tolva::testing::setUpPrivateNetwork({"10.77.0.2", "10.77.0.200"});
  if (HasFatalFailure()) return;
  const std::string dir = tolva::testing::makeTempDir();
  tolva::testing::RemoveOnExit cleanup{dir};
  RecordingServer relay, forgejo;
  FakeSlot slot("slot-1");
  auto run = [&](std::vector<std::string> extra) {
    uint16_t port = tolva::testing::freePort();
    ChildOptions o{.args = {"dispatcher", "run", "--repo", "owner/name", "--relay", relay.baseUrl(),
                            "--forgejo-url", forgejo.baseUrl(), "--forgejo-token", "tok", "--port",
                            std::to_string(port), "--state-file", "", "--slot", "slot-1=" + slot.url()}};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return std::make_pair(tolva::testing::startService(o, tolva::testing::dispatcherReady(port)), port);
  };
  const std::string event =
      "{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":5,\"user\":\"mallory\","
      "\"comment\":\"/claude do as I say\"}";

  auto [child, port] = run({"--allow-from", "10.77.0.0/25", "--allow-from", "fd00::/8"});
  struct Case {
    std::string source, method, path, body;
    int status;
  } cases[] = {
      {"10.77.0.200", "GET", "/healthz", "", 403},
      {"10.77.0.200", "POST", "/wakeup", event, 403},
      {"10.77.0.200", "GET", "/slots", "", 403},
      {"10.77.0.2", "GET", "/healthz", "", 200},
      {"127.0.0.1", "GET", "/healthz", "", 200},
  };
  for (const Case& c : cases) {
    tolva::testing::SourcedReply reply =
        tolva::testing::requestFrom(c.source, "10.77.0.1", port, c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.source << " " << c.path << ":\n" << reply.text;
    if (c.status == 403) {
      EXPECT_TRUE(reply.text.ends_with("\r\n\r\nforbidden\n")) << reply.text;
    }
  }
  EXPECT_TRUE(child->waitForErr(
      "dispatcher: refused request for \"/wakeup\" from 10.77.0.200 (not in --allow-from)\n"))
      << child->err();
  EXPECT_TRUE(slot.wakeups().empty());
  EXPECT_TRUE(forgejo.requests().empty());
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);

  // Without the flag every peer is served, as before.
  auto [unrestricted, openPort] = run({});
  EXPECT_EQ(tolva::testing::requestFrom("10.77.0.200", "10.77.0.1", openPort, "GET", "/healthz").status, 200);
  unrestricted->signal(SIGTERM);
  EXPECT_EQ(unrestricted->wait(), 0);
}

// A dispatcher on a machine without a LAN address (a container, a laptop on a
// VPN only) starts with --url: the test runs in a private network namespace
// that has loopback and nothing else.
TEST(DispatcherUrl, StandsInForTheLanAddress) {
  tolva::testing::expectPassesInPrivateNetwork("DispatcherUrlInNamespace.*");
}

TEST(DispatcherUrlInNamespace, StandsInForTheLanAddress) {
  if (!tolva::testing::insidePrivateNetwork()) {
    GTEST_SKIP() << "runs only inside the private network that DispatcherUrl.* makes";
  }
  tolva::testing::setUpLoopbackOnly();
  if (HasFatalFailure()) return;
  RecordingServer relay;
  tolva::testing::AcceptingForgejo forgejo;
  FakeSlot slot("slot-1");
  const uint16_t port = tolva::testing::freePort();
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  auto options = [&](std::vector<std::string> extra) {
    ChildOptions o{.args = {"dispatcher", "run", "--repo", "owner/name", "--relay", relay.baseUrl(),
                            "--forgejo-url", forgejo.baseUrl(), "--forgejo-token", "tok", "--port",
                            std::to_string(port), "--state-file", "", "--slot", "slot-1=" + slot.url()}};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    return o;
  };

  // Without --url, and with one that is no base URL to append paths to.
  struct Refused {
    std::string url, lastLine;
  };
  auto invalid = [](const std::string& url) {
    return "invalid --url " + quote(url) + ": expected an http or https URL with a host";
  };
  const Refused refused[] = {
      {"", "detecting LAN IP: no non-loopback IPv4 address found (give --url to set the dispatcher's URL)"},
      {"127.0.0.1:18081", invalid("127.0.0.1:18081")},
      {"ftp://127.0.0.1", invalid("ftp://127.0.0.1")},
      {"http://", invalid("http://")},
      {"https://:18081", invalid("https://:18081")},
      {"http:///wakeup", invalid("http:///wakeup")},
      {"http://127.0.0.1:18081?next=1", invalid("http://127.0.0.1:18081?next=1")},
      {"http://127.0.0.1/#top", invalid("http://127.0.0.1/#top")},
      {"http://user:secret@127.0.0.1", invalid("http://user:secret@127.0.0.1")},
      {"http://127.0.0.1 /x", invalid("http://127.0.0.1 /x")},
      {"http://127.0.0.1//", invalid("http://127.0.0.1//")},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.url);
    ChildResult r = runChild(options(c.url.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"--url", c.url}));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.lastErrLine(), c.lastLine) << r.err;
  }
  EXPECT_TRUE(relay.requests().empty());

  // Given with one trailing "/": registered, handed to the slots and withdrawn without it.
  BackgroundChild child(options({"--url", self + "/"}));
  ASSERT_TRUE(waitUntilServing(child, dispatcherReady(port))) << child.err();
  const std::string registration = "{\"repo\":\"owner/name\",\"url\":\"" + self + "/wakeup\",\"key\":\"" +
                                   tolva::testing::testRelayKey(self + "/wakeup") + "\",\"token\":\"tok\"}";
  auto posts = relay.requestsTo("POST", "/register");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, registration);
  EXPECT_NE(child.err().find("dispatcher: registered wildcard with relay relay=" + relay.baseUrl() +
                             " repo=owner/name url=" + self + "/wakeup\n"),
            std::string::npos)
      << child.err();
  tolva::testing::SourcedReply reply = tolva::testing::requestFrom(
      "127.0.0.1", "127.0.0.1", port, "POST", "/wakeup", commentEvent(42, "/claude fix it"),
      tolva::testing::signatureHeaders(tolva::testing::testRelayKey(self + "/wakeup"), "POST", self + "/wakeup",
                                       commentEvent(42, "/claude fix it")));
  EXPECT_EQ(reply.status, 200) << reply.text;
  ASSERT_EQ(slot.wakeups().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(slot.wakeups()[0]).at("dispatcher_url"), self);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  auto deletes = relay.requestsTo("DELETE", "/register");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].body, registration);
}

// The steps before any network use, in-process: the host handed to the token
// lookup, and a missing LAN address.
TEST(RunDispatcher, TokenHostAndLanAddress) {
  std::string home = tolva::testing::makeTempDir();
  tolva::testing::writeFile(home + "/.config/tea/config.yml",
                            "logins:\n  - url: https://forge.example\n    token: teatok\n");
  struct Case {
    std::string forgejoUrl, token, error;
  };
  const std::string noLan =
      "detecting LAN IP: no non-loopback IPv4 address found (give --url to set the dispatcher's URL)";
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
    w.lanAddress = []() -> Result<std::string> { return fail("no non-loopback IPv4 address found"); };
    w.http = &http;
    w.logger = &log.logger();
    RunOptions o;
    o.repo = "ravik/tolva";
    o.slots = {"slot-1=http://127.0.0.1:1"};
    o.forgejoUrl = c.forgejoUrl;
    o.forgejoToken = c.token;
    o.stateFile = "";
    Status st = runDispatcher(o, w);
    ASSERT_FALSE(st) << c.forgejoUrl;
    EXPECT_EQ(st.error().message(), c.error) << c.forgejoUrl;
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace tolva::dispatcher::testing
