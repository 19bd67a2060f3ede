// The HTTP server over loopback. Stalled clients, the head deadline and the connection cap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

TEST(HttpServer, StalledClientsCostNoThreadHoldUpNothingAndGoAtTheDeadline) {
  RunningServer rs([](HttpServer& s) {
    s.setHeadDeadline(600ms);
    s.route({.path = "/healthz", .handler = healthy});
  });
  // Let the server's own threads start before counting.
  {
    RawConnection warm(rs.server.port());
    warm.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(statusLine(warm.readResponse()), "HTTP/1.1 200 OK");
  }
  const long threadsBefore = procStatus("Threads");
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(rs.server.port()));
    stalled.back()->send("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Half: ");
  }
  auto start = Clock::now();
  RawConnection probe(rs.server.port());
  probe.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(statusLine(probe.readResponse(2s)), "HTTP/1.1 200 OK");
  EXPECT_LT(Clock::now() - start, 300ms);
  if (threadsBefore > 0) {
    EXPECT_LE(procStatus("Threads"), threadsBefore + 2);
  }
  for (auto& conn : stalled) EXPECT_TRUE(conn->closedWithin(3s));
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(HttpServer, AFullServerDropsItsOldestStalledClientForANewOne) {
  Gate gate;
  RunningServer rs([&](HttpServer& s) {
    s.setMaxConnections(3);
    s.route({.path = "/healthz", .handler = healthy});
    s.route({.path = "/busy", .handler = [&](ServerRequest&) {
      gate.enterAndWait(5s);
      return ServerResponse::empty();
    }});
  });
  RawConnection oldest(rs.server.port()), middle(rs.server.port()), newest(rs.server.port());
  for (auto* c : {&oldest, &middle, &newest}) {
    c->send("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Half: ");
    std::this_thread::sleep_for(20ms);
  }
  RawConnection fresh(rs.server.port());
  fresh.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(statusLine(fresh.readResponse(2s)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(oldest.closedWithin(2s));
  EXPECT_FALSE(middle.closedWithin(100ms));

  // Every place taken by a request in progress: a newcomer is closed at once.
  RawConnection busy1(rs.server.port()), busy2(rs.server.port()), busy3(rs.server.port());
  for (auto* c : {&busy1, &busy2, &busy3}) {
    c->send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(gate.waitEntered());
  std::this_thread::sleep_for(100ms);
  RawConnection refused(rs.server.port());
  EXPECT_TRUE(refused.closedWithin(2s));
  gate.release();
  EXPECT_EQ(statusLine(busy1.readResponse(3s)), "HTTP/1.1 200 OK");
}

// A body announced and never sent holds its place no longer than a head that
// never ends: a full server makes room from either.
TEST(HttpServer, AStalledBodyGivesWayLikeAStalledHead) {
  RunningServer rs([&](HttpServer& s) {
    s.setMaxConnections(3);
    s.route({.path = "/healthz", .handler = healthy});
    s.route({.path = "/read", .handler = readAll});
  });
  // One body read ahead on the I/O thread, one read by a handler on a worker
  // (its client waits for 100 Continue), one past the read-ahead size.
  const std::string heads[] = {
      "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc",
      "POST /read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n",
      "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 900000\r\n\r\nabc",
  };
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (const std::string& head : heads) {
    stalled.push_back(std::make_unique<RawConnection>(rs.server.port()));
    stalled.back()->send(head);
    std::this_thread::sleep_for(50ms);
  }
  for (int round = 0; round < 3; ++round) {
    RawConnection fresh(rs.server.port());
    fresh.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(statusLine(fresh.readResponse(2s)), "HTTP/1.1 200 OK") << "round " << round;
  }
}

// In a full server a peer that holds more than its share makes room from its
// own connections: churning new connections from one address does not evict
// another address's client that is still sending its head.
TEST(HttpServer, APeerOverItsShareGivesWayFromItsOwnPlaces) {
  RunningServer rs([&](HttpServer& s) {
    s.setMaxConnections(4);
    s.route({.path = "/healthz", .handler = healthy});
  });
  RawConnection patient(rs.server.port(), "127.0.0.1");
  ASSERT_TRUE(patient.connected());
  patient.send("GET /healthz HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  std::vector<std::unique_ptr<RawConnection>> churn;
  for (int i = 0; i < 12; ++i) {
    churn.push_back(std::make_unique<RawConnection>(rs.server.port(), "127.0.0.2"));
    churn.back()->send("GET /healthz HTTP/1.1\r\nX-Half: ");
    std::this_thread::sleep_for(10ms);
  }
  patient.send("Host: t\r\n\r\n");
  EXPECT_EQ(statusLine(patient.readResponse(2s)), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tolva::http_testing
