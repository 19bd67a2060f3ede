// `tolva dispatcher run` under a low descriptor limit, with clients that open
// connections and never finish a request head: the dispatcher still reaches a
// healthy slot, Forgejo and its state file. The fake relay never calls the
// registered URL; everything else is on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fakes/signed_post.h"
#include "dispatcher_harness.h"
#include "fakes/dispatcher_process.h"
#include "fakes/loopback_socket.h"
#include "support/http_client.h"

namespace tolva::dispatcher::testing {
namespace {

using tolva::testing::BackgroundChild;
using tolva::testing::ChildOptions;

// A connection that sends half a request head and then waits.
struct StalledClient {
  explicit StalledClient(int port) : fd(tolva::testing::connectToLoopback(port)) {
    if (fd >= 0) {
      static const char kHalf[] = "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ";
      (void)::send(fd, kHalf, sizeof kHalf - 1, MSG_NOSIGNAL);
    }
  }
  ~StalledClient() { ::close(fd); }
  int fd = -1;
};

TEST(DispatcherDescriptors, StalledClientsCannotStarveSlotsForgejoOrTheStateFile) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  const std::string dir = tolva::testing::makeTempDir();
  tolva::testing::RemoveOnExit cleanup{dir};
  const int port = tolva::testing::freePort();
  tolva::testing::RegisteringRelay relay;
  tolva::testing::AcceptingForgejo forgejo;
  FakeSlot slot("slot-1");

  ChildOptions o = tolva::testing::dispatcherRun({.relay = relay.baseUrl(),
                                                  .forgejoUrl = forgejo.baseUrl(),
                                                  .port = port,
                                                  .stateFile = dir + "/state.json",
                                                  .slots = {"slot-1=" + slot.url()},
                                                  .home = dir});
  o.program = "/usr/bin/prlimit";
  o.args.insert(o.args.begin(), {"--nofile=64:64", TOLVA_BINARY});
  BackgroundChild child(o);
  ASSERT_TRUE(tolva::testing::waitUntilServing(child, port)) << child.err();
  CurlHttpClient http;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Far more stalled clients than the process has descriptors.
  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (int i = 0; i < 150; ++i) stalled.push_back(std::make_unique<StalledClient>(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  HttpRequest delivery{"POST", base + "/wakeup", {{"Content-Type", "application/json"}},
                       commentEvent(42, "/claude fix it"), std::chrono::milliseconds(20000)};
  tolva::testing::signForDispatcher(delivery, static_cast<uint16_t>(port));
  auto r = http.send(delivery);
  ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << child.err();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(slot.wakeups().size(), 1u) << child.err();
  EXPECT_TRUE(child.waitForErr("dispatcher: assigned issue=42 repo=owner/name to slot=slot-1\n")) << child.err();
  EXPECT_EQ(forgejo.requestsTo("POST", "/api/v1/repos/owner/name/issues/42/comments").size(), 1u);
  const std::string state = tolva::testing::readFile(dir + "/state.json");
  EXPECT_NE(state.find("\"assigned_issue\": 42"), std::string::npos) << state;
  EXPECT_EQ(child.err().find("too many open files"), std::string::npos) << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace tolva::dispatcher::testing
