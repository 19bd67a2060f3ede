/*
 * Runs the HTTP server against real loopback sockets and checks replies, body limits, concurrency,
 * stalled clients and the two ways of stopping. A RunningServer takes the routes first, then
 * listens on a port the system picks and sits in serve() on its own thread until it is closed.
 * Requests come from CurlHttpClient where an ordinary client will do, and from RawConnection where
 * the exact bytes, a half-sent request or the moment of closing matter. State that handlers share
 * with the test body, such as a Gate, is declared before the server so that it outlives the
 * serving thread.
 */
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
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
// Sending to a socket whose peer has closed raises SIGPIPE, which ends the process by default.
// Several tests write while the server may already be closing, so the failure has to come back as
// a return value.
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// A server on 127.0.0.1 serving on a thread of its own.
class RunningServer {
 public:
  // setup runs before listen(), so routes and limits are in place before a client can connect.
  // Port 0 asks the system for a free port, which url() reads back through server.port().
  explicit RunningServer(const std::function<void(HttpServer&)>& setup = {}) {
    if (setup) setup(server);
    auto s = server.listen("127.0.0.1", 0);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(s.has_value()) << s.error().message();
    // launch::async forces a separate thread. With a deferred launch serve() would not start until
    // someone waited for the result, and no request would be answered. The lambda holds `this`, so
    // the object must stay where it is.
    served_ = std::async(std::launch::async, [this] { return server.serve(); });
  }
  // close() has to come first, because it is what makes serve() return; waiting before it would
  // block forever. The future is no longer valid once served() has taken the result, hence the
  // check.
  ~RunningServer() {
    server.close();
    if (served_.valid()) served_.wait();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  // serve()'s result once it has returned, within `within`.
  std::optional<Status> served(std::chrono::milliseconds within) {
    // nullopt means serve() is still running, and the call may be repeated. get() empties the
    // future, so after a result has been returned this must not be called again.
    if (served_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }

  // Declared before served_ and therefore destroyed after it: the serving thread uses this object
  // until the future is done.
  HttpServer server;

 private:
  std::future<Status> served_;
};

// A raw client connection, for what a well-behaved client library hides.
class RawConnection {
 public:
  // A failed connect is recorded instead of asserted, since one test expects the connection to be
  // refused.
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

  // send() may accept only part of the bytes, hence the loop. An error ends it silently: the
  // server may close in the middle of a request, and the tests judge that by the reply they read
  // afterwards.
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
    // Fixed once, so a response that trickles in over several reads still has to finish within one
    // timeout.
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the socket is read, because an earlier read may already have
      // brought this response in.
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch m;
        std::string headers = pending_.substr(0, end);
        size_t length = 0;
        // The leading line break ties the match to the start of a header line. A missing header
        // counts as length 0. For a HEAD reply the announced length is ignored, as no body follows
        // and waiting for one would run into the timeout.
        if (!head && std::regex_search(headers, m, std::regex("\r\nContent-Length: (\\d+)", std::regex::icase))) {
          length = std::stoul(m[1]);
        }
        // The 4 is the blank line's "\r\n\r\n". With end at 40 and a length of 6, the response is
        // complete at 50 bytes. Whatever lies beyond stays in pending_ and starts the next
        // response, which is how an unexpected body becomes visible.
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
    // Bytes that arrive before the close are kept in pending_, so readResponse() can still return
    // a reply afterwards. Once the end has been seen, later calls return true at once.
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }

  const std::string& pending() const { return pending_; }
  // Ends only the sending direction. The server sees the end of the input, while its reply can
  // still be received.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }

 private:
  // Waits for data and does a single recv(); true means that bytes were added to pending_. False
  // covers both a passed deadline and a closed connection, and eof_ tells the two apart.
  bool fill(Clock::time_point deadline) {
    // The cast drops fractions, so less than one millisecond left counts as expired. This also
    // keeps a negative value away from poll(), which would take it as waiting without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative value an error such as a reset; both count as closed.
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

// Without a line break find() gives npos and the whole text is returned, so a missing reply yields
// "" and fails the comparison.
std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// A missing reply and an empty body both give "", so callers check the status line as well.
std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The route that reads its body with the limit given in X-Limit.
ServerResponse readWithLimit(ServerRequest& req) {
  // Without X-Limit the limit is 65536 bytes. On a route that has no limit of its own, a longer
  // body is cut at the given length and not refused: limit 4 on "0123456789" gives "got=0123".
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
  // error() and json() are expected to end the body with a newline, so {"a":1} is sent as 8 bytes
  // and Content-Length must say so. A route matches the exact path: "/json/" is not "/json", while
  // a query string is left out of the match. An empty reply has no Content-Type but still
  // announces length 0.
  const std::vector<Case> cases = {
      {"/nope", 404, "404 page not found\n", "text/plain; charset=utf-8", "nosniff"},
      {"/json/", 404, "404 page not found\n", "text/plain; charset=utf-8", "nosniff"},
      {"/error", 405, "method not allowed\n", "text/plain; charset=utf-8", "nosniff"},
      {"/error?x=1", 405, "method not allowed\n", "text/plain; charset=utf-8", "nosniff"},
      {"/json", 200, "{\"a\":1}\n", "application/json", ""},
      {"/empty", 200, "", "", ""},
  };
  CurlHttpClient client;
  // Only the shape of the date is checked, since its value changes with every run.
  const std::regex date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The fields are method, URL, headers, body and timeout.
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
  // PURGE is not a method of the HTTP standard; it shows that the server hands unknown methods to
  // the handler and does not refuse them.
  for (const std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "PURGE"}) {
    // Only PUT carries a body, which the handler leaves unread.
    auto res = client.send({method, rs.url("/m"), {}, method == "PUT" ? "x" : "", 5s});
    ASSERT_TRUE(res.has_value()) << method << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << method;
    EXPECT_EQ(res->body, "m=" + method);
  }

  // A raw connection is needed because the check is about bytes that may follow the HEAD reply on
  // the same connection.
  RawConnection conn(rs.server.port());
  ASSERT_TRUE(conn.connected());
  conn.send("HEAD /m HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head = conn.readResponse(5s, /*head=*/true);
  EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("\r\nX-Method: HEAD\r\n"), std::string::npos) << head;
  // The length is that of the body a GET-like reply would have had: "m=HEAD" is 6 bytes.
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
  // Starts with the last header and its blank line, so it must be appended after all other
  // headers. The chunks of 3 and 4 bytes make up "abcdefg"; a limit of 5 therefore cuts inside the
  // second chunk and leaves "abcde".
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
    // All bytes of the request are already sent. A server that waited for more of them would still
    // be silent here, so the bound is tighter than the 3 s read timeout.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(statusLine(first), "HTTP/1.1 200 OK") << first;
    EXPECT_EQ(bodyOf(first), c.expectedBody);
    // The leftover body bytes must not be taken for the next request.
    conn.send("GET /read HTTP/1.1\r\nHost: t\r\n\r\n");
    // In the first case 6 of the 10 body bytes are left unread. If they were parsed as the start
    // of this request, its status would not be 200. It has no body and no X-Limit, so the expected
    // text is the bare "got=".
    std::string second = conn.readResponse(3s);
    EXPECT_EQ(statusLine(second), "HTTP/1.1 200 OK") << second;
    EXPECT_EQ(bodyOf(second), "got=");
  }
}

// In these cases the server cannot, or will not, find the end of the body, so it has no place
// where a next request could start and has to close after replying.
TEST(HttpServer, LargeOrBrokenBodiesEndTheConnectionAfterTheReply) {
  RunningServer rs([](HttpServer& s) { s.route("/read", readWithLimit); });
  {
    // Far more than is worth draining: the reply still arrives whole.
    CurlHttpClient client;
    // The handler stops after 16 bytes, so the reply can be ready while the client is still
    // uploading. Closing too early could lose it, which is why the client must see the complete
    // reply together with "Connection: close".
    std::string big(4 * 1024 * 1024, 'z');
    auto res = client.send({"POST", rs.url("/read"), {{"X-Limit", "16"}}, big, 10s});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "got=" + std::string(16, 'z'));
    EXPECT_EQ(res->header("Connection"), "close");
  }
  {
    RawConnection conn(rs.server.port());
    // "zz" is not a hexadecimal chunk size, so readBody() fails inside the handler. The body text
    // shows that the 400 is the handler's own.
    conn.send("POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n");
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_EQ(bodyOf(reply), "failed to read body\n");
    EXPECT_TRUE(conn.closedWithin(3s));
  }
  {
    RawConnection conn(rs.server.port());
    // This fails at the request line, before a route is chosen, so only the status is compared and
    // not the text.
    conn.send("NOT HTTP AT ALL\r\n\r\n");
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_TRUE(conn.closedWithin(3s));
  }
}

TEST(HttpServer, TakenPortFailsTheListenNamingAddressAndReason) {
  // Neither server calls serve(): listen() alone takes the port, and port() must already report
  // the real number in place of the requested 0. `first` has to stay alive for the second bind to
  // fail.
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
      // The counter is never lowered, so a handler that wakes late still finds the condition true
      // after others have left.
      ++inside;
      cv.notify_all();
      // The time limit turns a lack of workers into a 503 instead of a hang. With 8 workers, for
      // example, the first 8 handlers would wait out the 8 s at a count of 8 and fail, leaving
      // fewer than 40 successes.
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
      // All threads share one client, so send() is used concurrently here too. Its 20 s exceed the
      // handlers' 8 s, which lets a 503 arrive as a reply and not as a client timeout.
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
  // Handlers can run on several threads, and a shared_future may be waited on more than once. The
  // 10 s bound in the handler lets the test unwind if an assertion returns before release is set.
  std::shared_future<void> released = release.get_future().share();
  RunningServer rs([&](HttpServer& s) {
    // The last two arguments are the body limit and the quick answer. The quick answer gets the
    // body already read and either returns the reply or nullopt, which passes the request on to
    // the handler.
    s.route(
        "/event",
        [&](ServerRequest& r) {
          std::string body = r.readBody(1024).value_or("?");
          // Waits before taking the lock; holding mu here would block the quick answers that the
          // test wants to see getting through.
          if (body == "wait") released.wait_for(10s);
          std::lock_guard lock(mu);
          (body == "wait" ? waitingThreads : quickThreads).insert(std::this_thread::get_id());
          return ServerResponse{200, {}, body};
        },
        1024,
        [&](ServerRequest&, std::string_view body) -> std::optional<ServerResponse> {
          std::lock_guard lock(mu);
          // Recorded for every body, including the one passed on, so the final count is 6: one
          // "wait" and five "fast".
          checked.emplace_back(body);
          if (body == "wait") return std::nullopt;
          quickThreads.insert(std::this_thread::get_id());
          return ServerResponse{200, {}, std::string(body)};
        });
  });
  CurlHttpClient client;
  auto waiting = std::async(std::launch::async, [&] { return client.send({"POST", rs.url("/event"), {}, "wait", 20s}); });
  // Gives the "wait" request up to about a second to reach the quick answer before the fast ones
  // start.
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
  // A zero wait only asks for the state: five requests were answered while the handler was still
  // blocked.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);  // still held
  release.set_value();
  auto w = waiting.get();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->body, "wait");
  std::lock_guard lock(mu);
  EXPECT_EQ(checked.size(), 6u);
  // Exactly one thread ran the held handler, and it must not be among those that gave quick
  // answers.
  ASSERT_EQ(waitingThreads.size(), 1u);
  EXPECT_EQ(quickThreads.count(*waitingThreads.begin()), 0u);
}

TEST(HttpServer, CloseCutsOpenConnectionsAtOnce) {
  RunningServer rs([](HttpServer& s) { s.route("/ok", [](ServerRequest&) { return ServerResponse::empty(); }); });
  RawConnection idle(rs.server.port());
  idle.send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  // Reading the reply proves that the server has accepted the connection and that it is now idle
  // between requests.
  ASSERT_EQ(statusLine(idle.readResponse()), "HTTP/1.1 200 OK");

  auto start = Clock::now();
  rs.server.close();
  EXPECT_TRUE(idle.closedWithin(2s));
  EXPECT_LT(Clock::now() - start, 1s);
  // The outer optional says that serve() returned in time, the inner result that a close counts as
  // a normal end and not as an error.
  auto served = rs.served(2s);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->has_value());
  // The listening socket must be gone too, so a new connection is refused.
  RawConnection late(rs.server.port());
  EXPECT_FALSE(late.connected());
}

TEST(HttpServer, CloseBeforeServeMakesServeReturnAtOnce) {
  HttpServer server;
  ASSERT_TRUE(server.listen("127.0.0.1", 0).has_value());
  // The close must be remembered until serve() is called. If it were lost, serve() would block
  // this thread and the test would hang.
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
  // `max` bounds the stay, so the handler ends even if the test never releases it. Both flags only
  // ever go from false to true: after release() a later caller passes straight through.
  void enterAndWait(std::chrono::milliseconds max) {
    std::unique_lock lock(mu);
    entered = true;
    // Handlers and the test wait on the same condition variable for different flags, so all
    // waiters are woken and each checks its own.
    cv.notify_all();
    cv.wait_for(lock, max, [&] { return released; });
  }
  // True as soon as one handler has entered; it does not tell how many are inside.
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
      // The gate is never released in this test. Running out the 400 ms is the work that
      // shutdown() has to wait for.
      gate.enterAndWait(400ms);
      return ServerResponse{200, {}, "done"};
    });
  });
  RawConnection idle(rs.server.port());
  idle.send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(statusLine(idle.readResponse()), "HTTP/1.1 404 Not Found");

  CurlHttpClient client;
  auto request = std::async(std::launch::async, [&] { return client.send({"GET", rs.url("/work"), {}, "", 10s}); });
  // The request must be in progress before the stop begins, otherwise shutdown() would have
  // nothing to wait for.
  ASSERT_TRUE(gate.waitEntered());
  auto start = Clock::now();
  rs.server.shutdown(5s);
  auto elapsed = Clock::now() - start;
  // The clock starts after the handler has entered, so less than the full 400 ms may remain; 200
  // ms leaves slack. Staying under 3 s shows that shutdown() returned when the work was done and
  // not at its 5 s deadline.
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
  // The lower bound sits a little under the 200 ms deadline to allow for timing. The upper one is
  // far below the handler's 10 s, so shutdown() cannot have waited for it.
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 1500ms);
  auto res = request.get();  // the connection was cut under it
  EXPECT_FALSE(res.has_value());
  // Without this the handler would stay in the gate for the rest of its 10 s.
  gate.release();
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// A figure from /proc/self/status ("Threads", "VmRSS" in kB); 0 where there is none.
long procStatus(const std::string& key) {
  // Where the file does not exist the loop never runs and the result is 0, which callers take as a
  // sign to skip their check.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matches only at the start of the line, with the colon included so that a longer key does not
    // match. stol() skips the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

ServerResponse healthy(ServerRequest&) { return ServerResponse::empty(); }

TEST(HttpServer, StalledClientsCostNoThreadHoldUpNothingAndGoAtTheDeadline) {
  RunningServer rs([](HttpServer& s) {
    s.setHeadDeadline(600ms);
    s.route("/healthz", healthy);
  });
  // Let the server's own threads start before counting.
  {
    RawConnection warm(rs.server.port());
    warm.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(statusLine(warm.readResponse()), "HTTP/1.1 200 OK");
  }
  const long threadsBefore = procStatus("Threads");
  // Held by pointer so that growth of the vector never copies a connection: the destructor closes
  // the descriptor, which a copy would share.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(rs.server.port()));
    // The header line is left open, so the head never completes and the 600 ms head deadline is
    // what must end the connection.
    stalled.back()->send("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Half: ");
  }
  auto start = Clock::now();
  RawConnection probe(rs.server.port());
  probe.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(statusLine(probe.readResponse(2s)), "HTTP/1.1 200 OK");
  // Half the head deadline, so the probe cannot have been waiting for the stalled clients to time
  // out.
  EXPECT_LT(Clock::now() - start, 300ms);
  if (threadsBefore > 0) {
    // One thread per client would add about 200; the 2 are slack.
    EXPECT_LE(procStatus("Threads"), threadsBefore + 2);
  }
  for (auto& conn : stalled) EXPECT_TRUE(conn->closedWithin(3s));
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(HttpServer, AFullServerDropsItsOldestStalledClientForANewOne) {
  Gate gate;
  RunningServer rs([&](HttpServer& s) {
    s.setMaxConnections(3);
    s.route("/healthz", healthy);
    s.route("/busy", [&](ServerRequest&) {
      gate.enterAndWait(5s);
      return ServerResponse::empty();
    });
  });
  RawConnection oldest(rs.server.port()), middle(rs.server.port()), newest(rs.server.port());
  for (auto* c : {&oldest, &middle, &newest}) {
    c->send("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Half: ");
    // The pause lets the server take in one client before the next sends, so that their order of
    // age is clear.
    std::this_thread::sleep_for(20ms);
  }
  // The fourth connection with room for three: the server has to give up a stalled one to serve
  // it.
  RawConnection fresh(rs.server.port());
  fresh.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(statusLine(fresh.readResponse(2s)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(oldest.closedWithin(2s));
  // Only one place was needed, so the next oldest must survive. The wait is short because the
  // check passes by running out its time.
  EXPECT_FALSE(middle.closedWithin(100ms));

  // Every place taken by a request in progress: a newcomer is closed at once.
  RawConnection busy1(rs.server.port()), busy2(rs.server.port()), busy3(rs.server.port());
  for (auto* c : {&busy1, &busy2, &busy3}) {
    c->send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(gate.waitEntered());
  // waitEntered() vouches for one handler only; the pause gives the other two time to get in.
  std::this_thread::sleep_for(100ms);
  RawConnection refused(rs.server.port());
  EXPECT_TRUE(refused.closedWithin(2s));
  gate.release();
  // Refusing the newcomer must not have cost a request in progress its reply.
  EXPECT_EQ(statusLine(busy1.readResponse(3s)), "HTTP/1.1 200 OK");
}

ServerResponse readAll(ServerRequest& req) {
  // Called without a limit, so the one set on the route decides.
  auto body = req.readBody();
  if (!body) return ServerResponse::error(400, "failed to read body");
  return ServerResponse{200, {{"Content-Type", "text/plain"}}, "got=" + *body};
}

ServerResponse readAvailable(ServerRequest& req) {
  // Unlike readBody(), this is expected to return what has arrived when the client stops early,
  // instead of failing.
  auto body = req.readAvailableBody(64);
  if (!body) return ServerResponse::error(400, "failed to read body");
  return ServerResponse{200, {{"Content-Type", "text/plain"}}, "got=" + *body};
}

TEST(HttpServer, RouteBodyLimitsAnswer413) {
  RunningServer rs([](HttpServer& s) {
    s.route("/small", readAll, 16);
    s.route("/read", readWithLimit, 16);
  });
  struct Case {
    std::string what;
    std::string request;
    std::string expectedStatus;
    std::string expectedBody;
  };
  // The first case sends no body at all, so the 413 must come from the announced length alone. In
  // the chunked case hexadecimal 10 is 16 bytes, exactly the limit, and the one-byte chunk after
  // it goes over. A failed read makes the handlers return 400, yet 413 with the server's own text
  // is expected.
  const std::vector<Case> cases = {
      {"announced over the limit", "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n", "413",
       "request body too large\n"},
      {"exactly the limit", "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
       "200", "got=0123456789abcdef"},
      {"chunked over the limit",
       "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       "413", "request body too large\n"},
      {"a handler's own cut below the limit",
       "POST /read HTTP/1.1\r\nHost: t\r\nX-Limit: 4\r\nContent-Length: 10\r\n\r\n0123456789", "200", "got=0123"},
      {"a handler asking for more than the limit",
       "POST /read HTTP/1.1\r\nHost: t\r\nX-Limit: 100\r\nContent-Length: 20\r\n\r\n01234567890123456789", "413",
       "request body too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(rs.server.port());
    conn.send(c.request);
    std::string reply = conn.readResponse(3s);
    // "HTTP/1.1 " takes 9 characters, and the three after it are the status code.
    EXPECT_EQ(statusLine(reply).substr(9, 3), c.expectedStatus) << reply;
    EXPECT_EQ(bodyOf(reply), c.expectedBody);
  }
}

TEST(HttpServer, EndlessChunkLinesAndHeadsAreRefusedWithBoundedMemory) {
  RunningServer rs([](HttpServer& s) {
    s.route("/read", readAll);
    s.route("/available", readAvailable);
  });
  // Taken before the filler is allocated, so its 1 MiB is part of the growth allowed below.
  const long rssBefore = procStatus("VmRSS");
  const std::string filler(1 << 20, 'a');
  for (const std::string path : {"/read", "/available"}) {
    SCOPED_TRACE(path);
    RawConnection conn(rs.server.port());
    // Opens a chunk-size line with an extension that never ends. None of these bytes are body
    // data, so a limit that counted only the body would let them pile up.
    conn.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=");
    for (int i = 0; i < 8 && !conn.closedWithin(0ms); ++i) conn.send(filler);
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Payload Too Large") << reply.substr(0, 200);
  }
  {
    // A trailer without end.
    RawConnection conn(rs.server.port());
    // The body ends properly with its 0 chunk, but the trailer header after it never does.
    conn.send("POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: ");
    for (int i = 0; i < 4 && !conn.closedWithin(0ms); ++i) conn.send(filler);
    std::string reply = conn.readResponse(3s);
    // Character 9 is the first digit of the status, so any 4xx reply is accepted here.
    EXPECT_EQ(statusLine(reply).substr(9, 1), "4") << reply.substr(0, 200);
  }
  {
    // A head over the header limit.
    RawConnection conn(rs.server.port());
    conn.send("GET /read HTTP/1.1\r\nHost: t\r\nX-Long: ");
    for (int i = 0; i < 2 && !conn.closedWithin(0ms); ++i) conn.send(filler);
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << reply.substr(0, 200);
  }
  const long rssAfter = procStatus("VmRSS");
  // ThreadSanitizer's shadow memory grows with every byte touched, so the
  // figure means nothing there.
  if (rssBefore > 0 && !kThreadSanitizer) {
    // VmRSS is in kB, so this allows 16 MiB. The loops offer up to 8 + 8 + 4 + 2 = 22 MiB, which
    // would break the bound if the server kept it all.
    EXPECT_LT(rssAfter - rssBefore, 16 * 1024);
  }
}

TEST(HttpServer, ABodyCutShortCountsAsReadOnlyWhereTheRouteSaysSo) {
  RunningServer rs([](HttpServer& s) {
    s.route("/read", readAll);
    s.route("/available", readAvailable);
  });
  struct Case {
    std::string path;
    std::string expectedStatus;
    std::string expectedBody;
  };
  for (const Case& c : {Case{"/available", "HTTP/1.1 200 OK", "got=0123456789"},
                        Case{"/read", "HTTP/1.1 400 Bad Request", "failed to read body\n"}}) {
    SCOPED_TRACE(c.path);
    RawConnection conn(rs.server.port());
    // Announces 100 bytes and sends 10. The same request must yield those 10 bytes on one route
    // and an error on the other.
    conn.send("POST " + c.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
    std::this_thread::sleep_for(50ms);
    // The pause above lets the 10 bytes arrive first. Closing only the sending side then marks the
    // early end while the reply can still be read.
    conn.halfClose();
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), c.expectedStatus) << reply;
    EXPECT_EQ(bodyOf(reply), c.expectedBody);
  }
}

TEST(HttpServer, ARequestArrivingAsAGracefulStopBeginsIsAnsweredOrNeverHandled) {
  // Each round: requests whose heads complete right as the stop begins. A
  // request that was handled must have had its reply delivered.
  for (int round = 0; round < 30; ++round) {
    std::atomic<int> handled{0};
    // On the heap so that it can be destroyed within the round, before the counts are compared.
    auto rs = std::make_unique<RunningServer>([&](HttpServer& s) {
      s.route("/x", [&](ServerRequest&) {
        ++handled;
        return ServerResponse{200, {}, "done"};
      });
    });
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < 8; ++i) {
      conns.push_back(std::make_unique<RawConnection>(rs->server.port()));
      // The head lacks only its final "\n". The single byte sent below completes all eight at
      // nearly the same moment as the stop.
      conns.back()->send("GET /x HTTP/1.1\r\nHost: t\r\n\r");
    }
    std::this_thread::sleep_for(20ms);
    for (auto& c : conns) c->send("\n");
    rs->server.shutdown(2s);
    int answered = 0;
    for (auto& c : conns) {
      std::string reply = c->readResponse(2s);
      // No reply is acceptable in itself: a request may be dropped at the stop, provided its
      // handler never ran.
      if (!reply.empty()) {
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
        EXPECT_EQ(bodyOf(reply), "done");
        ++answered;
      }
    }
    // The destructor waits for serve() to return before the counter is read. Any number from 0 to
    // 8 is valid as long as both counts agree; a handled request without a reply would make
    // `handled` the larger one.
    rs.reset();
    ASSERT_EQ(answered, handled.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace tolva
