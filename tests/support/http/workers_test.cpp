// The HTTP server over loopback. Handlers on workers, quick answers on the I/O thread.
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

TEST(HttpServer, SlowHandlersRunSideBySide) {
  // Every handler waits until all of them are in progress at once, which a
  // server with a small fixed pool of workers can never reach.
  constexpr int kRequests = 40;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  RunningServer rs([&](HttpServer& s) {
    s.route({.path = "/slow", .handler = [&](ServerRequest&) {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      bool together = cv.wait_for(lock, 8s, [&] { return inside >= kRequests; });
      return ServerResponse::empty(together ? 200 : 503);
    }});
  });
  CurlHttpClient client;
  std::vector<std::thread> clients;
  std::atomic<int> succeeded{0};
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      auto res = client.send({"GET", rs.url("/slow"), {}, "", 20s});
      if (res && res->status == 200) ++succeeded;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(succeeded.load(), kRequests);
  EXPECT_LT(Clock::now() - start, 8s);
}

TEST(HttpServer, QuickRequestsAreAnsweredWhileAWaitingHandlerHoldsItsWorker) {
  // The quick answer sees the body read ahead; "wait" goes to a worker and
  // blocks there, every other body is answered on the I/O thread meanwhile.
  std::mutex mu;
  std::set<std::thread::id> quickThreads, waitingThreads;
  std::vector<std::string> checked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunningServer rs([&](HttpServer& s) {
    s.route({
        .path = "/event",
        .bodyLimit = 1024,
        .handler = [&](ServerRequest& r) {
          std::string body = r.readBody(1024).value_or("?");
          if (body == "wait") released.wait_for(10s);
          std::lock_guard lock(mu);
          (body == "wait" ? waitingThreads : quickThreads).insert(std::this_thread::get_id());
          return ServerResponse{200, {}, body};
        },
        .quick = [&](ServerRequest&, std::string_view body) -> std::optional<ServerResponse> {
          std::lock_guard lock(mu);
          checked.emplace_back(body);
          if (body == "wait") return std::nullopt;
          quickThreads.insert(std::this_thread::get_id());
          return ServerResponse{200, {}, std::string(body)};
        }});
  });
  CurlHttpClient client;
  auto waiting = std::async(std::launch::async, [&] { return client.send({"POST", rs.url("/event"), {}, "wait", 20s}); });
  for (int i = 0; i < 100; ++i) {
    std::lock_guard lock(mu);
    if (!checked.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 5; ++i) {
    auto r = client.send({"POST", rs.url("/event"), {}, "fast", 5s});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "fast");
  }
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);  // still held
  release.set_value();
  auto w = waiting.get();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->body, "wait");
  std::lock_guard lock(mu);
  EXPECT_EQ(checked.size(), 6u);
  ASSERT_EQ(waitingThreads.size(), 1u);
  EXPECT_EQ(quickThreads.count(*waitingThreads.begin()), 0u);
}

// A worker's reply goes to the peer as soon as the handler returns, even
// while the I/O thread is busy elsewhere (here: held in another request's
// quick answer); the connection then takes its next request as usual. A
// reply that closes the connection still goes through the I/O thread.
TEST(HttpServer, AWorkersReplyIsWrittenAtOnceWhileTheIoThreadIsBusy) {
  std::promise<void> ioHeld, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  RunningServer rs([&](HttpServer& s) {
    s.route({.path = "/work", .handler = [&](ServerRequest& r) {
      // Returns only once the I/O thread is held in /hold.
      for (int i = 0; i < 500 && !holding; ++i) std::this_thread::sleep_for(10ms);
      HeaderList headers;
      if (r.header("X-Close") == "1") headers.emplace_back("Connection", "close");
      return ServerResponse{200, std::move(headers), "done"};
    }});
    Handler hold = [&](ServerRequest&) {
      holding = true;
      released.wait_for(10s);
      return ServerResponse{200, {}, "held"};
    };
    s.route({.path = "/hold", .handler = hold, .quick = alwaysAtOnce(hold)});
  });
  for (bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "Connection: close" : "kept");
    holding = false;
    std::promise<void> freshRelease;
    released = freshRelease.get_future().share();
    RawConnection worker(rs.server.port()), holder(rs.server.port());
    worker.send(std::string("GET /work HTTP/1.1\r\nHost: x\r\n") + (closes ? "X-Close: 1\r\n" : "") + "\r\n");
    holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string early = worker.readResponse(closes ? 500ms : 5s);
    freshRelease.set_value();
    EXPECT_NE(holder.readResponse(), "");
    if (closes) {
      EXPECT_EQ(early, "") << "a closing reply went around the I/O thread";
      EXPECT_NE(worker.readResponse(), "");
      continue;
    }
    ASSERT_NE(early, "") << "the reply waited for the I/O thread";
    EXPECT_NE(early.find("200 OK"), std::string::npos) << early;
    EXPECT_NE(early.find("done"), std::string::npos) << early;
    // The same connection goes on.
    holding = true;
    worker.send("GET /work HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(worker.readResponse().find("done"), std::string::npos);
  }
}

// Handlers that wait do not grow threads without bound: beyond the cap a
// request is answered 503 at once (and its connection closed), while quick
// answers go on.
TEST(HttpServer, HandlersBeyondTheCapAre503) {
  Gate gate;
  RunningServer rs([&](HttpServer& s) {
    s.setMaxHandlers(2);
    s.route({.path = "/healthz", .handler = healthy, .quick = alwaysAtOnce(healthy)});
    s.route({.path = "/busy", .handler = [&](ServerRequest&) {
               gate.enterAndWait(5s);
               return ServerResponse::empty();
             }});
  });
  RawConnection first(rs.server.port()), second(rs.server.port()), third(rs.server.port());
  first.send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
  second.send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate.waitEntered());
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  third.send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string refused = third.readResponse(2s);
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable") << refused;
  EXPECT_EQ(bodyOf(refused), "service unavailable\n");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(third.closedWithin(2s));
  RawConnection health(rs.server.port());
  health.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(statusLine(health.readResponse(2s)), "HTTP/1.1 200 OK");
  gate.release();
  EXPECT_EQ(statusLine(first.readResponse(3s)), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(second.readResponse(3s)), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tolva::http_testing
