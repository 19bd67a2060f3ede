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
#include <cstdio>
#include <fstream>
#include <thread>

#include "fakes/signed_post.h"
#include "dispatcher_harness.h"
#include "fakes/dispatcher_process.h"
#include "fakes/loopback_socket.h"
#include "fakes/private_network.h"
#include "fakes/silent_server.h"
#include "support/http_client.h"

namespace tolva::dispatcher::testing {
namespace {

using namespace std::chrono_literals;
using tolva::testing::BackgroundChild;
using tolva::testing::ChildOptions;
using Clock = std::chrono::steady_clock;

// A raw client connection to 127.0.0.1, or from the local address `source`
// to `host`.
struct Client {
  explicit Client(int port) : fd(tolva::testing::connectToLoopback(port)) {}
  Client(int port, const std::string& source, const std::string& host)
      : fd(tolva::testing::connectFrom(source, host, static_cast<uint16_t>(port))) {}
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

// Runs the child under prlimit with `nofile` descriptors at most.
void underDescriptorLimit(ChildOptions& o, int nofile) {
  o.args.insert(o.args.begin(), {"--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile), TOLVA_BINARY});
  o.program = "/usr/bin/prlimit";
}

class HostileClients : public tolva::testing::DispatcherProcessTest {
 protected:

  // Starts the dispatcher (under a descriptor limit when `nofile` is set) and
  // waits until it answers.
  std::unique_ptr<BackgroundChild> start(const std::string& slotUrl, int nofile = 0) {
    ChildOptions o = tolva::testing::dispatcherRun(flags({"slot-1=" + slotUrl}));
    if (nofile) {
      if (::access("/usr/bin/prlimit", X_OK) != 0) return nullptr;
      underDescriptorLimit(o, nofile);
    }
    return tolva::testing::startDispatcher(o, port_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string post(const std::string& body) const {
    std::string signature;
    for (const auto& [name, value] :
         tolva::testing::dispatcherSignature(static_cast<uint16_t>(port_), "POST", "/wakeup", body)) {
      signature += name + ": " + value + "\r\n";
    }
    return "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + signature +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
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
    stalled.back()->send(
        "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
  }
  std::this_thread::sleep_for(300ms);
  HttpRequest delivery{"POST", url("/wakeup"), {{"Content-Type", "application/json"}},
                       commentEvent(42, "/claude fix it"), 20s};
  tolva::testing::signForDispatcher(delivery, static_cast<uint16_t>(port_));
  auto r = http_.send(delivery);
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
// Requests for one issue wait for the one on its way to a slot: behind a
// slot that stalls they hold handlers, up to the cap.
TEST_F(HostileClients, DeliveriesForAnIssueBehindASlowSlotAreCappedAndAStopDropsTheWaiting) {
  tolva::testing::SilentServer silentSlot;
  auto child = start(silentSlot.baseUrl());
  std::vector<std::unique_ptr<Client>> deliveries;
  for (int i = 1; i <= 80; ++i) {
    deliveries.push_back(std::make_unique<Client>(port_));
    deliveries.back()->send(post(commentEvent(1, "/claude go " + std::to_string(i))));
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
    c.send(std::string("POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: ") + coding +
           "\r\n\r\nGET /slots HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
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


// What /proc says of `pid`'s resident memory, in kB.
long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Peers outside --allow-from are known at accept: they take no place from an
// allowed client and get no head buffer worth the name. Needs addresses
// besides loopback, so it runs in a private network namespace.
TEST(RefusedPeers, HoldNoPlacesAndNoHeadBuffers) {
  if (tolva::testing::insidePrivateNetwork()) GTEST_SKIP() << "this is the outer driver";
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  tolva::testing::expectPassesInPrivateNetwork("RefusedPeersInNamespace.*", 100s);
}

TEST(RefusedPeersInNamespace, HoldNoPlacesAndNoHeadBuffers) {
  if (!tolva::testing::insidePrivateNetwork()) {
    GTEST_SKIP() << "runs only inside the private network that RefusedPeers.* makes";
  }
  const std::string server = "10.77.0.1", allowed = "10.77.0.2", refused = "10.77.0.200";
  tolva::testing::setUpPrivateNetwork({allowed, refused});
  if (HasFatalFailure()) return;
  const std::string dir = tolva::testing::makeTempDir();
  tolva::testing::RemoveOnExit cleanup{dir};
  tolva::testing::RegisteringRelay relay;
  RecordingServer forgejo;
  FakeSlot slot("slot-1");
  // The dispatcher, under a descriptor limit when `nofile` is set.
  auto run = [&](int nofile) {
    const int port = tolva::testing::freePort();
    ChildOptions o = tolva::testing::dispatcherRun({.relay = relay.baseUrl(),
                                                    .forgejoUrl = forgejo.baseUrl(),
                                                    .port = port,
                                                    .slots = {"slot-1=" + slot.url()},
                                                    .extra = {"--allow-from", "10.77.0.0/25"},
                                                    .home = dir});
    if (nofile) underDescriptorLimit(o, nofile);
    auto child = tolva::testing::startDispatcher(o, port, [&] {
      return tolva::testing::requestFrom(allowed, server, port, "GET", "/healthz").status == 200;
    });
    return std::make_pair(std::move(child), port);
  };
  auto servedAtOnce = [&](int port) {
    auto start = Clock::now();
    EXPECT_EQ(tolva::testing::requestFrom(allowed, server, port, "GET", "/healthz").status, 200);
    EXPECT_LT(Clock::now() - start, 1s);
  };

  {
    // With a cap of 32 places, a refused peer churning partial heads does not
    // take the place of an allowed client halfway through its head.
    auto [child, port] = run(64);
    Client patient(port, allowed, server);
    ASSERT_GE(patient.fd, 0);
    patient.send("GET /healthz HTTP/1.1\r\n");
    std::this_thread::sleep_for(50ms);
    std::vector<std::unique_ptr<Client>> churn;
    for (int i = 0; i < 200; ++i) {
      churn.push_back(std::make_unique<Client>(port, refused, server));
      churn.back()->send("GET /healthz HTTP/1.1\r\nX-Half: ");
    }
    std::this_thread::sleep_for(100ms);
    patient.send("Host: 127.0.0.1\r\n\r\n");
    std::string reply = patient.readUntilClosed(2s);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply << "\n" << child->err();
    servedAtOnce(port);
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(), 0);
  }
  {
    // 2,000 refused connections, each with most of a large head: each is
    // refused once a small buffer is full. What is left is what their
    // lingering closes read into for half a second (about 35 MB here; a head
    // buffer each would be over 120 MB).
    auto [child, port] = run(0);
    const long before = residentKb(child->pid());
    const std::string head = "GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(60 * 1024, 'a');
    std::vector<std::unique_ptr<Client>> partial;
    for (int i = 0; i < 2000; ++i) {
      partial.push_back(std::make_unique<Client>(port, refused, server));
      int sendBuffer = 256 * 1024;
      ::setsockopt(partial.back()->fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
      (void)::send(partial.back()->fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(1s);
    const long grown = residentKb(child->pid()) - before;
    std::printf("resident memory: %ld kB more with 2,000 refused partial heads\n", grown);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitized build keeps freed memory in quarantine or shadow: there the
    // figure is printed, not judged.)
    EXPECT_LT(grown, 64 * 1024) << "kB";
#endif
    servedAtOnce(port);
    EXPECT_TRUE(child->waitForErr("dispatcher: refused request for \"/healthz\" from " + refused +
                                  " (not in --allow-from)\n"))
        << child->err();
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(), 0);
  }
}

}  // namespace
}  // namespace tolva::dispatcher::testing
