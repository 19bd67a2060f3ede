// The HTTP server over loopback. Listening, immediate close and graceful stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http/server_fixture.h"

namespace tolva::http_testing {
namespace {

// Sets up a route at `path` that holds each request in `gate` for up to
// `hold`, then answers 200 with `body`.
std::function<void(HttpServer&)> gatedRoute(Gate& gate, std::string path, std::chrono::milliseconds hold,
                                            std::string body) {
  // The path, hold and body are copied because the handler outlives this call. The gate is held by
  // reference, so a test must declare it before its server.
  return [&gate, path, hold, body](HttpServer& s) {
    s.route({.path = path, .handler = [&gate, hold, body](ServerRequest&) {
      gate.enterAndWait(hold);
      return ServerResponse{200, {}, body};
    }});
  };
}

// GET `url` from a thread and a client of its own.
auto getInBackground(const std::string& url) {
  // The URL is copied, as callers pass a temporary. The future from std::async blocks in its
  // destructor until the request ends, so a test that leaves early still waits for it.
  return std::async(std::launch::async, [url] {
    CurlHttpClient client;
    return client.send({"GET", url, {}, "", 10s});
  });
}

// How long a graceful stop with `grace` took.
Clock::duration timedShutdown(RunningServer& rs, std::chrono::milliseconds grace) {
  auto start = Clock::now();
  rs.server.shutdown(grace);
  return Clock::now() - start;
}

// Port 0 lets the system choose a free port, which the second server then asks for by number.
TEST(HttpServer, TakenPortIsReportedWithItsAddress) {
  HttpServer first;
  ASSERT_TRUE(first.listen("127.0.0.1", 0).has_value());
  const uint16_t port = first.port();
  // With 0 here the second listen would be given another free port and succeed.
  ASSERT_NE(port, 0);
  HttpServer second;
  auto s = second.listen("127.0.0.1", port);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}


TEST(HttpServer, CloseCutsOpenConnectionsAtOnce) {
  RunningServer rs([](HttpServer& s) { s.route({.path = "/ok", .handler = [](ServerRequest&) { return ServerResponse::empty(); }}); });
  // A full exchange first, so that the connection is known to be accepted and idle, not still
  // waiting in the listen queue.
  RawConnection idle(rs.server.port());
  idle.send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(statusLine(idle.readResponse()), "HTTP/1.1 200 OK");

  auto start = Clock::now();
  rs.server.close();
  EXPECT_TRUE(idle.closedWithin(2s));
  EXPECT_LT(Clock::now() - start, 1s);
  // Two layers: the outer value says that serve returned within the time, the inner one that it
  // returned without an error.
  auto served = rs.served(2s);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->has_value());
  RawConnection late(rs.server.port());
  EXPECT_FALSE(late.connected());
}

// The close has to be remembered: if serve forgot it, it would block this thread, with nobody left
// to stop it.
TEST(HttpServer, CloseBeforeServeMakesServeReturnAtOnce) {
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
  server.close();
  auto start = Clock::now();
  EXPECT_TRUE(server.serve().has_value());
  EXPECT_LT(Clock::now() - start, 1s);
}


TEST(HttpServer, ShutdownLetsARunningRequestFinish) {
  Gate gate;
  RunningServer rs(gatedRoute(gate, "/work", 400ms, "done"));
  // An unrouted path gives an idle connection without entering the gate.
  RawConnection idle(rs.server.port());
  idle.send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(statusLine(idle.readResponse()), "HTTP/1.1 404 Not Found");

  auto request = getInBackground(rs.url("/work"));
  // The stop must begin with the request already in its handler, or there would be nothing to wait
  // for.
  ASSERT_TRUE(gate.waitEntered());
  auto elapsed = timedShutdown(rs, 5s);
  // The 400 ms hold began before the clock did, so the floor is only 200 ms. The ceiling stays
  // under the 5 s grace, which shows that the stop returned when the request finished.
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 3s);
  auto res = request.get();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "done");
  EXPECT_TRUE(idle.closedWithin(1s));
  auto served = rs.served(1s);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->has_value());
}

// The reverse case: a 10 s hold against a 200 ms grace, so the deadline has to end the stop.
TEST(HttpServer, ShutdownGivesUpAtTheDeadline) {
  Gate gate;
  RunningServer rs(gatedRoute(gate, "/stuck", 10s, "late"));
  auto request = getInBackground(rs.url("/stuck"));
  ASSERT_TRUE(gate.waitEntered());
  auto elapsed = timedShutdown(rs, 200ms);
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 1500ms);
  auto res = request.get();  // the connection was cut under it
  EXPECT_FALSE(res.has_value());
  // Released only after the client has failed, so the handler cannot finish in time to answer.
  // Without it the handler would sit out the rest of its 10 s.
  gate.release();
}


TEST(HttpServer, ARequestArrivingAsAGracefulStopBeginsIsAnsweredOrNeverHandled) {
  // Each round: requests whose heads complete right as the stop begins. A
  // request that was handled must have had its reply delivered.
  for (int round = 0; round < 30; ++round) {
    std::atomic<int> handled{0};
    // On the heap so that the round can destroy the server before it compares the counts.
    auto rs = std::make_unique<RunningServer>([&](HttpServer& s) {
      s.route({.path = "/x", .handler = [&](ServerRequest&) {
        ++handled;
        return ServerResponse{200, {}, "done"};
      }});
    });
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < 8; ++i) {
      conns.push_back(std::make_unique<RawConnection>(rs->server.port()));
      // The head stops one byte short of its closing blank line, so no request can be handled yet.
      conns.back()->send("GET /x HTTP/1.1\r\nHost: t\r\n\r");
    }
    // Time for the server to accept all eight and read the partial heads, which leaves a single
    // byte to race with the stop.
    std::this_thread::sleep_for(20ms);
    for (auto& c : conns) c->send("\n");
    rs->server.shutdown(2s);
    int answered = 0;
    for (auto& c : conns) {
      std::string reply = c->readResponse(2s);
      // An empty reply is allowed: that connection was dropped, and the count below checks that
      // its request was never handled.
      if (!reply.empty()) {
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
        EXPECT_EQ(bodyOf(reply), "done");
        ++answered;
      }
    }
    // The server goes first, so that no handler is still counting. Five replies for five handled
    // requests pass; five for six mean that a reply was lost.
    rs.reset();
    ASSERT_EQ(answered, handled.load()) << "round " << round;
  }
}


}  // namespace
}  // namespace tolva::http_testing
