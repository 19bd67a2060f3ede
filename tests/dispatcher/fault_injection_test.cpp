// `tolva dispatcher run` as a process under injected faults: peers that
// accept and never answer, a state directory that cannot be written, a relay
// that refuses or hangs. Everything is on loopback; the fake relay only
// records requests and never calls the URL the dispatcher registers.
//
// Expected outcomes:
//   fault                                  outcome
//   -------------------------------------  -------------------------------------------------
//   first free slot accepts, never answers identity check gives up after 5 s; the request
//                                          goes to the next free slot, or to the queue when
//                                          there is none; /healthz answers meanwhile
//   Forgejo accepts, never answers         the slot gets the dispatch at once; the ack comment
//                                          times out after 10 s and is logged; the service
//                                          goes on (a second request is dispatched too)
//   state directory read-only / full       "dispatcher: save: write failed: ..." is logged;
//                                          the previous file stays whole, no temporary file is
//                                          left; requests are still dispatched
//   relay refusing or hanging              the table of tests/fakes/relay_faults.h
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "fakes/signed_post.h"
#include "dispatcher_harness.h"
#include "fakes/dispatcher_process.h"
#include "fakes/relay_faults.h"
#include "fakes/silent_server.h"
#include "support/http_client.h"
#include "support/lan_address.h"
#include "support/text.h"

namespace tolva::dispatcher::testing {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string commentEvent(int64_t issue, const std::string& comment) {
  return "{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":" + std::to_string(issue) +
         ",\"title\":\"Title\",\"user\":\"alice\",\"comment\":\"" + comment + "\"}";
}

class DispatcherFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ip = lanIp();
    if (!ip) GTEST_SKIP() << "no LAN address: " << ip.error().message();
    dir_ = tolva::testing::makeTempDir();
    cleanup_.path = dir_;
    port_ = tolva::testing::freePort();
    relay_.reply("POST", "/register", CannedReply{201, ""});
    forgejo_.fallback(CannedReply{201, "{\"id\":1}"});
  }

  ChildOptions options(const std::vector<std::string>& slots, const std::string& forgejoUrl = "",
                       const std::string& stateDir = "") {
    return tolva::testing::dispatcherRun({.relay = relay_.baseUrl(),
                                          .forgejoUrl = forgejoUrl.empty() ? forgejo_.baseUrl() : forgejoUrl,
                                          .port = port_,
                                          .stateFile = (stateDir.empty() ? dir_ : stateDir) + "/state.json",
                                          .slots = slots,
                                          .home = dir_});
  }

  // Starts the dispatcher and waits until /healthz answers.
  std::unique_ptr<BackgroundChild> start(const ChildOptions& o) {
    return tolva::testing::startDispatcher(o, port_, [this] { return healthy(); });
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  bool healthy() {
    CurlHttpClient client;
    HttpRequest req{"GET", url("/healthz"), {}, "", 1000ms};
    auto r = client.send(req);
    return r && r->status == 200;
  }

  // POSTs an event as the relay would; the answer comes once it is handled.
  Result<HttpResponse> postEvent(const std::string& body) {
    CurlHttpClient client;
    HttpRequest req{"POST", url("/wakeup"), {{"Content-Type", "application/json"}}, body, 30000ms};
    tolva::testing::signForDispatcher(req, static_cast<uint16_t>(port_));
    return client.send(req);
  }

  std::string dir_;
  tolva::testing::RemoveOnExit cleanup_;
  int port_ = 0;
  RecordingServer relay_, forgejo_;
};

// ---- a slot that accepts and never answers ----

TEST_F(DispatcherFaults, SilentSlotIsGivenUpAfterTheIdentityTimeout) {
  struct Case {
    const char* name;
    bool healthySecondSlot;
    const char* expectedLine;  // what becomes of the request
  };
  const Case cases[] = {
      {"another free slot takes it", true,
       "dispatcher: assigned issue=1 repo=owner/name to slot=slot-b\n"},
      {"no other slot: queued", false, "dispatcher: queued issue=1 repo=owner/name (queue len=1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer silent;
    FakeSlot good("slot-b");
    std::vector<std::string> slots = {"slot-a=" + silent.baseUrl()};  // sorts first
    if (c.healthySecondSlot) slots.push_back("slot-b=" + good.url());
    auto child = start(options(slots));

    auto begin = Clock::now();
    auto posted = std::async(std::launch::async, [&] { return postEvent(commentEvent(1, "/claude go")); });
    // While the identity check waits on the silent slot, the service answers.
    for (int i = 0; i < 100 && silent.accepted() == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GT(silent.accepted(), 0);
    auto probe = Clock::now();
    EXPECT_TRUE(healthy());
    EXPECT_LT(secondsSince(probe), 1.0);

    auto answer = posted.get();
    const double took = secondsSince(begin);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_GE(took, 4.5);  // the 5 s bound, not an early give-up
    EXPECT_LT(took, 9.0);
    EXPECT_TRUE(child->waitForErr("dispatcher: slot slot-a identity check failed: healthz unreachable: "))
        << child->err();
    EXPECT_TRUE(child->waitForErr(c.expectedLine)) << child->err();
    if (c.healthySecondSlot) {
      EXPECT_EQ(good.wakeups().size(), 1u);
    }
    EXPECT_TRUE(healthy());
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(20s), 0) << child->err();
  }
}

// ---- Forgejo accepts and never answers ----

TEST_F(DispatcherFaults, SilentForgejoTimesOutTheAckAndTheServiceGoesOn) {
  SilentServer silentForgejo;
  FakeSlot one("slot-1"), two("slot-2");
  auto child = start(options({"slot-1=" + one.url(), "slot-2=" + two.url()}, silentForgejo.baseUrl()));

  auto begin = Clock::now();
  auto first = std::async(std::launch::async, [&] { return postEvent(commentEvent(1, "/claude one")); });
  auto second = std::async(std::launch::async, [&] { return postEvent(commentEvent(2, "/claude two")); });
  // Both dispatches happen before the acknowledgements are tried.
  ASSERT_TRUE(one.server.waitFor("/wakeup", 1, 5s));
  ASSERT_TRUE(two.server.waitFor("/wakeup", 1, 5s));
  EXPECT_LT(secondsSince(begin), 5.0);
  EXPECT_TRUE(healthy());

  for (auto* answer : {&first, &second}) {
    auto r = answer->get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  const double took = secondsSince(begin);
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 14.0);
  const std::string err = child->err();
  for (int issue : {1, 2}) {
    EXPECT_NE(err.find("dispatcher: assigned issue=" + std::to_string(issue) + " repo=owner/name to slot="),
              std::string::npos)
        << err;
  }
  size_t failures = 0;
  for (size_t at = 0; (at = err.find("dispatcher: post ack comment failed: ", at)) != std::string::npos; ++at) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u) << err;
  EXPECT_TRUE(healthy());
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->err();
}

// ---- a state directory that cannot be written ----

// Runs the dispatcher inside a private mount namespace (unshare -rm) over a
// small tmpfs at `stateDir` holding `initial` as the state file, made
// read-only or filled up before the dispatcher starts.
TEST_F(DispatcherFaults, UnwritableStateDirectoryLogsSaveFailuresAndKeepsTheFile) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs `unshare -rm` (unprivileged user and mount namespaces) to mount a private "
                    "tmpfs; not available here";
  }
  const std::string initial =
      "{\n  \"slots\": {\n    \"slot-1\": {\n      \"status\": \"free\",\n"
      "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n    }\n  },\n  \"queue\": null\n}";
  struct Case {
    const char* name;
    const char* prepare;  // shell commands run on the mounted tmpfs "$D"
    const char* reason;   // the system's reason in the save failure
  };
  const Case cases[] = {
      {"read-only", "mount -o remount,ro \"$D\"", "read-only file system"},
      {"full", "dd if=/dev/zero of=\"$D/filler\" bs=4096 >/dev/null 2>&1 || true",
       "no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stateDir = dir_ + "/state-" + c.name;
    std::filesystem::create_directories(stateDir);
    FakeSlot slot("slot-1");
    ChildOptions o = options({"slot-1=" + slot.url()}, "", stateDir);
    o.env["D"] = stateDir;
    o.env["INITIAL"] = initial;
    const std::string script = std::string("set -e; mount -t tmpfs -o size=64k tmpfs \"$D\"; "
                                           "printf '%s' \"$INITIAL\" > \"$D/state.json\"; ") +
                               c.prepare + "; exec \"$@\"";
    std::vector<std::string> args = {"-rm", "sh", "-c", script, "sh", o.program};
    args.insert(args.end(), o.args.begin(), o.args.end());
    o.args = args;
    o.program = "unshare";
    auto child = start(o);
    // The tmpfs is visible only inside the dispatcher's namespace.
    const std::string inside = "/proc/" + std::to_string(child->pid()) + "/root" + stateDir;

    auto r = postEvent(commentEvent(7, "/claude work"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(slot.wakeups().size(), 1u);
    EXPECT_TRUE(child->waitForErr("dispatcher: assigned issue=7 repo=owner/name to slot=slot-1\n"));
    ASSERT_TRUE(child->waitForErr("dispatcher: save: write failed: ")) << child->err();
    std::string err = child->err();
    std::string line = err.substr(err.find("dispatcher: save: write failed: "));
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(lowerCase(line).find(c.reason), std::string::npos) << line;

    EXPECT_EQ(tolva::testing::readFile(inside + "/state.json"), initial);
    for (const auto& entry : std::filesystem::directory_iterator(inside)) {
      EXPECT_EQ(entry.path().filename().string().find("state.json.tmp-"), std::string::npos)
          << entry.path();
    }
    EXPECT_TRUE(healthy());
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(20s), 0) << child->err();
  }
}

// ---- the relay refusing or hanging ----

// ---- the relay refusing or hanging, at start and at teardown ----

class DispatcherRelayFaults : public DispatcherFaults,
                              public ::testing::WithParamInterface<tolva::testing::RelayFault> {};

TEST_P(DispatcherRelayFaults, EndsOrGoesOnAsTheTableSays) {
  FakeSlot slot("slot-1");
  tolva::testing::RelayFaultTarget target{
      .options = tolva::testing::withRelayFlag(options({"slot-1=" + slot.url()})),
      .readyText = tolva::testing::dispatcherListeningLine(port_),
      .healthy = [this] { return healthy(); },
      .deregisterFailedText = "dispatcher: deregister failed: ",
  };
  GetParam().check(target);
}

INSTANTIATE_TEST_SUITE_P(Relay, DispatcherRelayFaults, ::testing::ValuesIn(tolva::testing::relayFaults()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolva::dispatcher::testing
