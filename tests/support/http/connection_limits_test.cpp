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


}  // namespace
}  // namespace tolva::http_testing
