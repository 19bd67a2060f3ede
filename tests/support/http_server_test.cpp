#include "support/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tolva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// A server on 127.0.0.1 serving on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(const std::function<void(HttpServer&)>& setup = {}) {
    if (setup) setup(server);
    auto s = server.listen("127.0.0.1", 0);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    served_ = std::async(std::launch::async, [this] { return server.serve(); });
  }
  ~RunningServer() {
    server.close();
    if (served_.valid()) served_.wait();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  // serve()'s result once it has returned, within `within`.
  std::optional<Status> served(std::chrono::milliseconds within) {
    if (served_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }

  HttpServer server;

 private:
  std::future<Status> served_;
};

// A raw client connection, for what a well-behaved client library hides.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, kNoSignal);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Reads one whole response (headers and Content-Length body); "" on time-out or close.
  std::string readResponse(std::chrono::milliseconds timeout = 5s, bool head = false) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch m;
        std::string headers = pending_.substr(0, end);
        size_t length = 0;
        if (!head && std::regex_search(headers, m, std::regex("\r\nContent-Length: (\\d+)", std::regex::icase))) {
          length = std::stoul(m[1]);
        }
        if (pending_.size() >= end + 4 + length) {
          std::string response = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return response;
        }
      }
      if (!fill(deadline)) return "";
    }
  }

  // True when the server closes the connection (EOF or reset) within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }

  const std::string& pending() const { return pending_; }

 private:
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The route that reads its body with the limit given in X-Limit.
ServerResponse readWithLimit(ServerRequest& req) {
  auto body = req.readBody(std::stoul(req.header("X-Limit").empty() ? "65536" : req.header("X-Limit")));
  if (!body) return ServerResponse::error(400, "failed to read body");
  return ServerResponse{200, {{"Content-Type", "text/plain"}}, "got=" + *body};
}

TEST(HttpServer, RepliesCarryStandardHeadersAndUnknownPathsGet404) {
  RunningServer rs([](HttpServer& s) {
    s.route("/error", [](ServerRequest&) { return ServerResponse::error(405, "method not allowed"); });
    s.route("/json", [](ServerRequest&) { return ServerResponse::json(R"({"a":1})"); });
    s.route("/empty", [](ServerRequest&) { return ServerResponse::empty(); });
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string contentType;
    std::string nosniff;
  };
  const std::vector<Case> cases = {
      {"/nope", 404, "404 page not found\n", "text/plain; charset=utf-8", "nosniff"},
      {"/json/", 404, "404 page not found\n", "text/plain; charset=utf-8", "nosniff"},
      {"/error", 405, "method not allowed\n", "text/plain; charset=utf-8", "nosniff"},
      {"/error?x=1", 405, "method not allowed\n", "text/plain; charset=utf-8", "nosniff"},
      {"/json", 200, "{\"a\":1}\n", "application/json", ""},
      {"/empty", 200, "", "", ""},
  };
  CurlHttpClient client;
  const std::regex date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.send({"GET", rs.url(c.path), {}, "", 5s});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("Content-Type"), c.contentType);
    EXPECT_EQ(res->header("X-Content-Type-Options"), c.nosniff);
    EXPECT_EQ(res->header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(std::regex_match(res->header("Date"), date)) << res->header("Date");
  }
}

TEST(HttpServer, HandlersSeeEveryMethodAndHeadRepliesCarryNoBody) {
  RunningServer rs([](HttpServer& s) {
    s.route("/m", [](ServerRequest& req) {
      return ServerResponse{200, {{"X-Method", req.method()}, {"Content-Type", "text/plain"}}, "m=" + req.method()};
    });
  });
  CurlHttpClient client;
  for (const std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "PURGE"}) {
    auto res = client.send({method, rs.url("/m"), {}, method == "PUT" ? "x" : "", 5s});
    ASSERT_TRUE(res.has_value()) << method << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << method;
    EXPECT_EQ(res->body, "m=" + method);
  }

  RawConnection conn(rs.server.port());
  ASSERT_TRUE(conn.connected());
  conn.send("HEAD /m HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head = conn.readResponse(5s, /*head=*/true);
  EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("\r\nX-Method: HEAD\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 6\r\n"), std::string::npos) << head;
  // Had the HEAD reply carried a body, it would show up in front of this one.
  conn.send("GET /m HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string next = conn.readResponse();
  EXPECT_EQ(statusLine(next), "HTTP/1.1 200 OK") << next;
  EXPECT_EQ(bodyOf(next), "m=GET");
}

TEST(HttpServer, BodyReadsKeepTheLimitAndTheConnectionStaysUsable) {
  RunningServer rs([](HttpServer& s) {
    s.route("/read", readWithLimit);
    s.route("/ignore", [](ServerRequest&) { return ServerResponse::empty(); });
  });
  struct Case {
    std::string what;
    std::string request;
    std::string expectedBody;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
  const std::vector<Case> cases = {
      {"length over limit", "POST /read HTTP/1.1\r\nHost: t\r\nX-Limit: 4\r\nContent-Length: 10\r\n\r\n0123456789",
       "got=0123"},
      {"length under limit",
       "POST /read HTTP/1.1\r\nHost: t\r\nX-Limit: 100\r\nContent-Length: 10\r\n\r\n0123456789", "got=0123456789"},
      {"limit zero", "POST /read HTTP/1.1\r\nHost: t\r\nX-Limit: 0\r\nContent-Length: 3\r\n\r\nabc", "got="},
      {"chunked over limit", "POST /read HTTP/1.1\r\nHost: t\r\nX-Limit: 5\r\n" + chunked, "got=abcde"},
      {"chunked under limit", "POST /read HTTP/1.1\r\nHost: t\r\nX-Limit: 100\r\n" + chunked, "got=abcdefg"},
      {"no body at all", "POST /read HTTP/1.1\r\nHost: t\r\n\r\n", "got="},
      {"body never read", "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"chunked never read", "POST /ignore HTTP/1.1\r\nHost: t\r\n" + chunked, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(rs.server.port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.request);
    auto start = Clock::now();
    std::string first = conn.readResponse(3s);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(statusLine(first), "HTTP/1.1 200 OK") << first;
    EXPECT_EQ(bodyOf(first), c.expectedBody);
    // The leftover body bytes must not be taken for the next request.
    conn.send("GET /read HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string second = conn.readResponse(3s);
    EXPECT_EQ(statusLine(second), "HTTP/1.1 200 OK") << second;
    EXPECT_EQ(bodyOf(second), "got=");
  }
}

TEST(HttpServer, LargeOrBrokenBodiesEndTheConnectionAfterTheReply) {
  RunningServer rs([](HttpServer& s) { s.route("/read", readWithLimit); });
  {
    // Far more than is worth draining: the reply still arrives whole.
    CurlHttpClient client;
    std::string big(4 * 1024 * 1024, 'z');
    auto res = client.send({"POST", rs.url("/read"), {{"X-Limit", "16"}}, big, 10s});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "got=" + std::string(16, 'z'));
    EXPECT_EQ(res->header("Connection"), "close");
  }
  {
    RawConnection conn(rs.server.port());
    conn.send("POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_EQ(bodyOf(reply), "failed to read body\n");
    EXPECT_TRUE(conn.closedWithin(3s));
  }
  {
    RawConnection conn(rs.server.port());
    conn.send("NOT HTTP AT ALL\r\n\r\n");
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_TRUE(conn.closedWithin(3s));
  }
}

TEST(HttpServer, TakenPortIsReportedLikeGo) {
  HttpServer first;
  ASSERT_TRUE(first.listen("127.0.0.1", 0).has_value());
  const uint16_t port = first.port();
  ASSERT_NE(port, 0);
  HttpServer second;
  auto s = second.listen("127.0.0.1", port);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

TEST(HttpServer, SlowHandlersRunSideBySide) {
  // Every handler waits until all of them are in progress at once, which a
  // server with a small fixed pool of workers can never reach.
  constexpr int kRequests = 40;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  RunningServer rs([&](HttpServer& s) {
    s.route("/slow", [&](ServerRequest&) {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      bool together = cv.wait_for(lock, 8s, [&] { return inside >= kRequests; });
      return ServerResponse::empty(together ? 200 : 503);
    });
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

TEST(HttpServer, CloseCutsOpenConnectionsAtOnce) {
  RunningServer rs([](HttpServer& s) { s.route("/ok", [](ServerRequest&) { return ServerResponse::empty(); }); });
  RawConnection idle(rs.server.port());
  idle.send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(statusLine(idle.readResponse()), "HTTP/1.1 200 OK");

  auto start = Clock::now();
  rs.server.close();
  EXPECT_TRUE(idle.closedWithin(2s));
  EXPECT_LT(Clock::now() - start, 1s);
  auto served = rs.served(2s);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->has_value());
  RawConnection late(rs.server.port());
  EXPECT_FALSE(late.connected());
}

TEST(HttpServer, CloseBeforeServeMakesServeReturnAtOnce) {
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
  server.close();
  auto start = Clock::now();
  EXPECT_TRUE(server.serve().has_value());
  EXPECT_LT(Clock::now() - start, 1s);
}

// A handler that announces itself and then waits until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  void enterAndWait(std::chrono::milliseconds max) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, max, [&] { return released; });
  }
  bool waitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(HttpServer, ShutdownLetsARunningRequestFinish) {
  Gate gate;
  RunningServer rs([&](HttpServer& s) {
    s.route("/work", [&](ServerRequest&) {
      gate.enterAndWait(400ms);
      return ServerResponse{200, {}, "done"};
    });
  });
  RawConnection idle(rs.server.port());
  idle.send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(statusLine(idle.readResponse()), "HTTP/1.1 404 Not Found");

  CurlHttpClient client;
  auto request = std::async(std::launch::async, [&] { return client.send({"GET", rs.url("/work"), {}, "", 10s}); });
  ASSERT_TRUE(gate.waitEntered());
  auto start = Clock::now();
  rs.server.shutdown(5s);
  auto elapsed = Clock::now() - start;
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

TEST(HttpServer, ShutdownGivesUpAtTheDeadline) {
  Gate gate;
  RunningServer rs([&](HttpServer& s) {
    s.route("/stuck", [&](ServerRequest&) {
      gate.enterAndWait(10s);
      return ServerResponse{200, {}, "late"};
    });
  });
  CurlHttpClient client;
  auto request = std::async(std::launch::async, [&] { return client.send({"GET", rs.url("/stuck"), {}, "", 10s}); });
  ASSERT_TRUE(gate.waitEntered());
  auto start = Clock::now();
  rs.server.shutdown(200ms);
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 1500ms);
  auto res = request.get();  // the connection was cut under it
  EXPECT_FALSE(res.has_value());
  gate.release();
}

}  // namespace
}  // namespace tolva
