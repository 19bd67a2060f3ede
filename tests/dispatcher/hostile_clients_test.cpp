// `tolva dispatcher run` against clients that try to hold its door or its
// workers: bodies announced and never sent, deliveries piling up behind a
// slow slot, and framing the parser would not decode. The fake relay never
// calls the registered URL; everything else is on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "dispatcher_harness.h"
#include "fakes/loopback_socket.h"
#include "fakes/silent_server.h"
#include "support/http_client.h"

namespace tolva::dispatcher::testing {
namespace {

using namespace std::chrono_literals;
using tolva::testing::BackgroundChild;
using tolva::testing::ChildOptions;
using Clock = std::chrono::steady_clock;

// A raw client connection to 127.0.0.1.
struct Client {
  explicit Client(int port) : fd(tolva::testing::connectToLoopback(port)) {}
  ~Client() { ::close(fd); }
  void send(const std::string& bytes) const { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything that arrives until the server closes or `within` has passed.
  std::string readUntilClosed(std::chrono::milliseconds within) const {
    std::string out;
    auto until = Clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  int fd = -1;
};

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tolva::testing::makeTempDir();
    port_ = tolva::testing::freePort();
    relay_.reply("/register", CannedReply{201, ""});
    forgejo_.fallback(CannedReply{201, "{\"id\":1}"});
  }
  void TearDown() override { tolva::testing::RemoveOnExit removed{dir_}; }

  // Starts the dispatcher (under a descriptor limit when `nofile` is set) and
  // waits until it answers.
  std::unique_ptr<BackgroundChild> start(const std::string& slotURL, int nofile = 0) {
    ChildOptions o;
    o.args = {"dispatcher", "run", "--repo", "owner/name", "--relay", relay_.baseURL(), "--forgejo-url",
              forgejo_.baseURL(), "--forgejo-token", "tok", "--port", std::to_string(port_), "--state-file",
              dir_ + "/state.json", "--slot", "slot-1=" + slotURL};
    if (nofile) {
      if (::access("/usr/bin/prlimit", X_OK) != 0) return nullptr;
      o.args.insert(o.args.begin(), {"--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile), TOLVA_BINARY});
      o.program = "/usr/bin/prlimit";
    }
    o.unsetEnv = {"FORGEJO_TOKEN"};
    o.env["HOME"] = dir_;
    auto child = std::make_unique<BackgroundChild>(o);
    EXPECT_TRUE(child->waitForErr("dispatcher: listening on :" + std::to_string(port_))) << child->err();
    for (int i = 0; i < 200; ++i) {
      if (auto r = http_.send({"GET", url("/healthz"), {}, "", 1s}); r && r->status == 200) return child;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "dispatcher did not answer: " << child->err();
    return child;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static std::string post(const std::string& body) {
    return "POST /wakeup HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string dir_;
  int port_ = 0;
  RecordingServer relay_, forgejo_;
  CurlHttpClient http_;
};

// With a cap of 32 connections, bodies announced and never sent give way to
// a real delivery.
TEST_F(HostileClients, AnnouncedBodiesThatNeverComeDoNotLockOthersOut) {
  FakeSlot slot("slot-1");
  auto child = start(slot.url(), 64);
  if (!child) GTEST_SKIP() << "needs prlimit";
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<Client>(port_));
    stalled.back()->send("POST /wakeup HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n{");
  }
  std::this_thread::sleep_for(300ms);
  auto r = http_.send({"POST", url("/wakeup"), {{"Content-Type", "application/json"}},
                       commentEvent(42, "/claude fix it"), 20s});
  ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << child->err();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(child->waitForErr("dispatcher: assigned issue=42 repo=owner/name to slot=slot-1\n")) << child->err();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

// Behind a slot that never answers, each delivery holds the lock for the
// identity check's 5 s: the deliveries beyond the workers' cap are answered
// 503 at once, and a stop drops those still waiting instead of working
// through them.
TEST_F(HostileClients, DeliveriesBehindASlowSlotAreCappedAndAStopDropsTheWaiting) {
  tolva::testing::SilentServer silentSlot;
  auto child = start(silentSlot.baseURL());
  std::vector<std::unique_ptr<Client>> deliveries;
  for (int i = 1; i <= 80; ++i) {
    deliveries.push_back(std::make_unique<Client>(port_));
    deliveries.back()->send(post(commentEvent(i, "/claude go")));
  }
  std::this_thread::sleep_for(2s);  // the refusals are written at once
  int refused = 0;
  for (const auto& d : deliveries) {
    std::string reply = d->readUntilClosed(20ms);
    if (reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) ++refused;
  }
  EXPECT_GE(refused, 10) << child->err();

  auto stopAt = Clock::now();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(20s), 0);
  EXPECT_LT(Clock::now() - stopAt, 12s) << "one delivery finishes its 5 s check; the others are dropped";
  const std::string err = child->err();
  const std::string after = err.substr(err.find("dispatcher: shutting down..."));
  EXPECT_NE(after.find("dispatcher: shutting down: dropped request for issue="), std::string::npos) << err;
  size_t handled = 0;
  for (size_t at = 0; (at = after.find("dispatcher: queued issue=", at)) != std::string::npos; ++at) ++handled;
  EXPECT_LE(handled, 1u) << after;
}

// A coding the parser would not decode leaves its body to be read as the
// next request: refused, and nothing behind it is served.
TEST_F(HostileClients, TransferEncodingOtherThanChunkedIsRefused) {
  FakeSlot slot("slot-1");
  auto child = start(slot.url());
  for (const char* coding : {"gzip", "chunked, gzip"}) {
    Client c(port_);
    c.send(std::string("POST /wakeup HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ") + coding +
           "\r\n\r\nGET /slots HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string reply = c.readUntilClosed(3s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << coding << ":\n" << reply;
    EXPECT_EQ(reply.find("slot-1"), std::string::npos) << coding << ": the request behind was served:\n" << reply;
  }
  Client old(port_);
  old.send("POST /wakeup HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_TRUE(old.readUntilClosed(3s).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(), 0);
}

}  // namespace
}  // namespace tolva::dispatcher::testing
