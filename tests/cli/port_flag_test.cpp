// --port of the two services that register with the relay: a port that can
// never be bound is refused at start, before any registration is made.
#include "cli/port_flag.h"

#include <gtest/gtest.h>

#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"

namespace tolva {
namespace {

TEST(PortFlag, RangeOfAPortToListenOn) {
  // Both ends of the accepted range are included here, and their outer neighbours 0 and 65536 in
  // the loop below.
  for (int64_t port : {1, 18081, 65535}) EXPECT_TRUE(checkPortFlag(port)) << port;
  // 70000 would become 4464 if it were cut to 16 bits and would then look valid, so the check has
  // to see the full value. The casts give the list a single element type.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{70000}, INT64_MAX}) {
    Status st = checkPortFlag(port);
    ASSERT_FALSE(st) << port;
    EXPECT_EQ(st.error().message(), "invalid --port " + std::to_string(port) + ": expected 1 to 65535");
  }
}

TEST(PortFlag, ServicesRefuseItBeforeRegistering) {
  testing::RecordingServer relay;
  // The relay would accept a registration with 201, so an attempt would succeed and be recorded.
  relay.fallback(testing::CannedReply{201, ""});
  const std::string dir = testing::makeTempDir("tolva-port-flag");
  testing::RemoveOnExit cleanup{dir};
  struct Case {
    std::vector<std::string> args;
    std::string port;
  } cases[] = {
      {{"dispatcher", "run", "--slot", "a=http://127.0.0.1:19999", "--forgejo-token", "tok", "--state-file", ""},
       "70000"},
      {{"dispatcher", "run", "--slot", "a=http://127.0.0.1:19999", "--forgejo-token", "tok", "--state-file", ""},
       "0"},
      {{"agent", "wakeup", "--all", "--log-file", dir + "/wakeup.log"}, "70000"},
      {{"agent", "wakeup", "--all", "--slot", "tolva-slot-1", "--log-file", dir + "/wakeup.log"}, "-5"},
  };
  for (Case& c : cases) {
    // Every case gets the address of the live relay, so its absence cannot be the reason that no
    // registration arrives.
    c.args.insert(c.args.end(), {"--relay", relay.baseUrl(), "--port", c.port});
    testing::ChildResult r = testing::runChild({.args = c.args, .cwd = dir});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.lastErrLine(), "invalid --port " + c.port + ": expected 1 to 65535") << c.args[0];
  }
  // Checked once after the loop, this covers the runs of all cases together.
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
}  // namespace tolva
