// `tolva dispatcher broadcast` as a process, against a fake dispatcher and
// against the real one.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "dispatcher_harness.h"
#include "fakes/dispatcher_process.h"
#include "fakes/signed_post.h"
#include "support/lan_address.h"

namespace tolva::dispatcher::testing {
namespace {

using namespace tolva::testing;

// Starts the command as a child process with a given dispatcher port and extra flags, then judges
// it by exit code, stdout and the last stderr line. The first two tests point it at a recording
// server, which supplies a canned reply and keeps the request for inspection. The last starts a
// dispatcher with three slots and follows one message through to the slots' wakeups and the
// dispatcher's own log.
ChildResult broadcast(uint16_t port, std::vector<std::string> extra) {
  ChildOptions o;
  o.args = {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port)};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  return runChild(o);
}

TEST(BroadcastCommand, PostsTheMessageAndPrintsTheReply) {
  RecordingServer fake;
  // The leading space and doubled newline show that the reply is trimmed and printed with exactly
  // one newline.
  fake.reply("/broadcast", CannedReply{200, " {\"failed\":0,\"sent\":2}\n\n"});
  ChildResult r = broadcast(fake.port(), {"--message", "Please restart <now> & then", "extra", "words"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"failed\":0,\"sent\":2}\n");
  auto reqs = fake.requestsTo("/broadcast");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            "{\"event\":\"broadcast\",\"message\":\"Please restart \\u003cnow\\u003e \\u0026 then\"}");

  // Without --message the field is still sent, as an empty string. The fake also holds the first
  // request, hence back() below.
  r = broadcast(fake.port(), {"--event", "deploy"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fake.requestsTo("/broadcast").back().body, "{\"event\":\"deploy\",\"message\":\"\"}");
}

TEST(BroadcastCommand, Failures) {
  RecordingServer fake;
  fake.reply("/broadcast", CannedReply{400, "invalid JSON\n"});
  ChildResult r = broadcast(fake.port(), {"--message", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.lastErrLine(), "dispatcher returned HTTP 400: invalid JSON");

  uint16_t nothing = tolva::testing::refusingPort();
  r = broadcast(nothing, {});
  EXPECT_EQ(r.exitCode, 1);
  const std::string prefix =
      "posting to dispatcher: Post \"http://127.0.0.1:" + std::to_string(nothing) + "/broadcast\": ";
  // rfind from position 0 is a starts-with check; the text after the prefix is left open.
  EXPECT_EQ(r.lastErrLine().rfind(prefix, 0), 0u) << r.err;
}

TEST(BroadcastCommand, ThroughTheRealDispatcher) {
  auto ip = lanIp();
  if (!ip) GTEST_SKIP() << "no LAN address: " << ip.error().message();
  RecordingServer relay;
  FakeSlot one("slot-1"), three("slot-3");
  // One dead slot among three gives sent 2, failed 1, and must not keep the message from slot-3,
  // listed after it.
  const std::string down = deadUrl();
  uint16_t port = tolva::testing::freePort();
  std::string dir = tolva::testing::makeTempDir();
  ChildOptions o;
  o.args = {"dispatcher", "run", "--relay", relay.baseUrl(), "--forgejo-token", "t", "--forgejo-url",
            "http://127.0.0.1:1", "--port", std::to_string(port), "--state-file", "",
            "--slot", "slot-1=" + one.url(), "--slot", "slot-2=" + down, "--slot", "slot-3=" + three.url()};
  o.env["HOME"] = dir;
  // The workstation secret lives elsewhere: nothing at all is written in HOME.
  o.env["XDG_CONFIG_HOME"] = tolva::testing::testConfigHome();
  tolva::testing::BackgroundChild child(o);
  ASSERT_TRUE(tolva::testing::waitUntilServing(child, port)) << child.err();
  ChildResult r;
  // Up to 100 tries, 50 ms apart. A partly failed broadcast still exits 0, so the loop ends at the
  // first one the dispatcher accepts.
  for (int i = 0; i < 100; ++i) {
    r = broadcast(port, {"--message", "Please restart"});
    if (r.exitCode == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"failed\":1,\"sent\":2}\n");
  EXPECT_EQ(one.wakeups().back(), "{\"event\":\"broadcast\",\"message\":\"Please restart\"}");
  EXPECT_EQ(three.wakeups().back(), "{\"event\":\"broadcast\",\"message\":\"Please restart\"}");
  EXPECT_TRUE(child.waitForErr("dispatcher: broadcast to slot slot-2 failed: Post \"" + down + "/wakeup\": "));
  EXPECT_TRUE(child.waitForErr("dispatcher: broadcast sent=2 failed=1\n"));
  child.signal(SIGTERM);
  // Waiting for the exit first lets the directory check cover shutdown as well.
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir));  // --state-file "" writes nothing
}

}  // namespace
}  // namespace tolva::dispatcher::testing
