// `tolva dispatcher run` with its state file on a file system whose power is
// cut right after an acknowledgement reached the forge: the state that the
// acknowledgement promised is on the device.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "fakes/signed_post.h"
#include "dispatcher_harness.h"
#include "fakes/dispatcher_process.h"
#include "fakes/loop_file_system.h"
#include "support/lan_address.h"

namespace tolva::dispatcher::testing {
namespace {

using tolva::testing::BackgroundChild;
using tolva::testing::ChildOptions;

// This half only starts the other suite inside a private mount, where a file system can be mounted
// for the test. The pattern has to keep matching the name of the suite below.
TEST(DispatcherPowerCut, AcknowledgedWorkSurvives) {
  if (auto ip = lanIp(); !ip) GTEST_SKIP() << "no LAN address: " << ip.error().message();
  tolva::testing::runOnePassingInPrivateMount("DispatcherPowerCutInMount.*");
}

TEST(DispatcherPowerCutInMount, AcknowledgedWorkSurvives) {
  if (!tolva::testing::insidePrivateMount()) {
    GTEST_SKIP() << "runs only inside the private mount namespace that DispatcherPowerCut.* makes";
  }
  tolva::testing::LoopFileSystem fs;
  ASSERT_TRUE(fs.mounted());
  // Only the state file lies on the file system that loses power; the relay, forge and slot fakes
  // live in the test process and keep running.
  const std::string state = fs.mountPoint() + "/state.json";
  tolva::testing::RegisteringRelay relay;
  tolva::testing::AcceptingForgejo forgejo;
  FakeSlot slot("slot-1");
  const uint16_t port = tolva::testing::freePort();
  BackgroundChild child(tolva::testing::dispatcherRun({.relay = relay.baseUrl(),
                                                       .forgejoUrl = forgejo.baseUrl(),
                                                       .port = port,
                                                       .stateFile = state,
                                                       .slots = {"slot-1=" + slot.url()}}));
  ASSERT_TRUE(tolva::testing::waitUntilServing(child, port)) << child.err();
  CurlHttpClient http;
  auto post = [&](int64_t issue, const std::string& comment) {
    HttpRequest req{"POST", "http://127.0.0.1:" + std::to_string(port) + "/wakeup",
                    {{"Content-Type", "application/json"}}, commentEvent(issue, comment),
                    std::chrono::milliseconds(15000)};
    tolva::testing::signForDispatcher(req, static_cast<uint16_t>(port));
    // The request is signed once and the same one is sent again, but only while no response comes
    // back. Any HTTP status ends the loop at once, so an error status is not retried. After 100
    // failures, with 50 ms between them, the result is -1.
    for (int i = 0; i < 100; ++i) {
      if (auto r = http.send(req); r) return r->status;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  };
  // One request picked up, one queued; the power goes the moment the second
  // acknowledgement has arrived.
  ASSERT_EQ(post(42, "/claude first"), 200);
  // The only slot is busy with issue 42, so this request has to be queued.
  ASSERT_EQ(post(43, "/claude second"), 200);
  ASSERT_TRUE(forgejo.waitFor("/api/v1/repos/owner/name/issues/43/comments", 1));
  // The power goes before the process does, so nothing written afterwards can improve the state on
  // the device. SIGKILL cannot be caught, which rules out a tidy shutdown, and waiting for the
  // exit keeps the old process from touching the file after the remount.
  fs.cutPower();
  child.signal(SIGKILL);
  child.wait();
  fs.remount();

  const std::string text = tolva::testing::readFile(state);
  ASSERT_FALSE(text.empty()) << "state file empty or missing after the power cut";
  // Exceptions are turned off, so a half-written file yields a value that is not an object, and
  // the next check fails with the file's text.
  nlohmann::json saved = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(saved.is_object()) << text;
  EXPECT_EQ(saved["slots"]["slot-1"]["status"], "busy") << text;
  EXPECT_EQ(saved["slots"]["slot-1"]["assigned_issue"], 42) << text;
  ASSERT_TRUE(saved["queue"].is_array()) << text;
  // The queue holds issue 43 alone: 42 belongs to the slot now and must not be listed twice. The
  // intent is kept without its "/claude " prefix.
  ASSERT_EQ(saved["queue"].size(), 1u) << text;
  EXPECT_EQ(saved["queue"][0]["evt"]["issue"], 43);
  EXPECT_EQ(saved["queue"][0]["intent"], "second");
}

}  // namespace
}  // namespace tolva::dispatcher::testing
