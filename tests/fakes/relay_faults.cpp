/*
 * Starts a service as a child process against a fake relay whose canned replies turn down or hold
 * back a registration or its removal, then judges it by exit code, standard error and timing. The
 * start cases watch a child that must not get as far as serving; the teardown cases first go
 * through startServing and then send SIGTERM. The replies are set before the child starts, because
 * it registers on its way up. relayFaults() hands out the cases as a table of named checks.
 */
#include "fakes/relay_faults.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/recording_server.h"

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts the service and waits until it answers.
std::unique_ptr<BackgroundChild> startServing(const RelayFaultTarget& t, const std::string& relayUrl) {
  auto child = std::make_unique<BackgroundChild>(t.options(relayUrl));
  EXPECT_TRUE(child->waitForErr(t.readyText)) << child->err();
  // 200 sleeps of 25 ms give the port at least 5 s to answer after the ready text has appeared.
  for (int i = 0; i < 200 && !t.healthy(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(t.healthy()) << child->err();
  return child;
}

void refusingAtStart(const RelayFaultTarget& t, bool connectionRefused) {
  RecordingServer relay;
  relay.reply("POST", "/register", CannedReply{503, "relay down"});
  // A stopped server's port could be taken by a server of a test beside
  // this one; a refusing port stays this process's.
  const std::string url =
      connectionRefused ? "http://127.0.0.1:" + std::to_string(refusingPort()) : relay.baseUrl();
  // A service still running after 20 s is killed and reported with exit code -1, so it fails the
  // check for 1.
  ChildResult r = runChild(t.options(url), 20s);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("registering with relay: "), std::string::npos) << r.err;
  if (!connectionRefused) {
    EXPECT_NE(r.err.find("relay returned HTTP 503: relay down"), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.err.find(t.readyText), std::string::npos) << r.err;
}

void hangingAtStart(const RelayFaultTarget& t) {
  RecordingServer relay;
  relay.reply("POST", "/register", CannedReply{201, "", {}, 60s});
  BackgroundChild child(t.options(relay.baseUrl()));
  ASSERT_TRUE(relay.waitFor("/register", 1, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(t.healthy());
  EXPECT_EQ(child.err().find(t.readyText), std::string::npos) << child.err();
  auto stop = Clock::now();
  child.signal(SIGTERM);
  // The result says nothing here: death by SIGTERM and the kill after 5 s both give -1. The
  // elapsed time below tells them apart.
  child.wait(5s);
  EXPECT_LT(secondsSince(stop), 2.0) << "SIGTERM did not end the hanging start";
  EXPECT_FALSE(child.running());
}

void refusingAtTeardown(const RelayFaultTarget& t, bool connectionRefused) {
  RecordingServer relay;
  relay.reply("POST", "/register", CannedReply{201, ""});
  relay.reply("DELETE", "/register", CannedReply{503, "relay down"});
  auto child = startServing(t, relay.baseUrl());
  // Stopped after startServing, so that the registration succeeds and the DELETE alone finds no
  // listener.
  if (connectionRefused) relay.stop();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(15s), 0) << child->err();
  EXPECT_NE(child->err().find(t.deregisterFailedText), std::string::npos) << child->err();
  // Searching for an empty text finds it at position 0, which would fail the check for a service
  // without such a line.
  if (!t.deregisteredText.empty()) {
    EXPECT_EQ(child->err().find(t.deregisteredText), std::string::npos) << child->err();
  }
}

// Fails on a service whose teardown DELETE has no time-out: it then waits for
// the relay for as long as the relay holds the request.
void hangingAtTeardown(const RelayFaultTarget& t) {
  RecordingServer relay;
  relay.reply("POST", "/register", CannedReply{201, ""});
  relay.reply("DELETE", "/register", CannedReply{200, "", {}, 60s});
  auto child = startServing(t, relay.baseUrl());
  auto stop = Clock::now();
  child->signal(SIGTERM);
  // Longer than the 13 s allowed below, so a slightly late exit is still measured with its real
  // code instead of being killed.
  int code = child->wait(15s);
  const double took = secondsSince(stop);
  EXPECT_EQ(code, 0) << child->err();
  EXPECT_LT(took, 13.0);
  // An exit before 9 s means that the service did not give the DELETE its full time-out.
  EXPECT_GE(took, 9.0);
  EXPECT_NE(child->err().find(t.deregisterFailedText), std::string::npos) << child->err();
  EXPECT_EQ(relay.requestsTo("DELETE", "/register").size(), 1u);
}

}  // namespace

std::function<ChildOptions(const std::string& relayUrl)> withRelayFlag(ChildOptions base) {
  return [base = std::move(base)](const std::string& relayUrl) {
    ChildOptions o = base;
    // Comparing i + 1 keeps a trailing "--relay" without a value from writing past the end, and
    // copes with empty args, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < o.args.size(); ++i) {
      if (o.args[i] == "--relay") o.args[i + 1] = relayUrl;
    }
    return o;
  };
}

const std::vector<RelayFault>& relayFaults() {
  static const std::vector<RelayFault> kFaults = {
      {"RefusingAtStartWithAStatus", [](const RelayFaultTarget& t) { refusingAtStart(t, false); }},
      {"RefusingAtStartWithNoListener", [](const RelayFaultTarget& t) { refusingAtStart(t, true); }},
      {"HangingAtStart", hangingAtStart},
      {"RefusingAtTeardownWithAStatus", [](const RelayFaultTarget& t) { refusingAtTeardown(t, false); }},
      {"RefusingAtTeardownWithNoListener", [](const RelayFaultTarget& t) { refusingAtTeardown(t, true); }},
      {"HangingAtTeardown", hangingAtTeardown},
  };
  return kFaults;
}

}  // namespace tolva::testing
