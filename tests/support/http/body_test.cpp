// The HTTP server over loopback. Request bodies: limits, framing, what is left unread or cut short.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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

// Each case sends two requests on one connection. The first shows how much of the body the handler
// gets, the second shows that the server has found the end of that body, even where the handler
// stopped early or never read.
TEST(HttpServer, BodyReadsKeepTheLimitAndTheConnectionStaysUsable) {
  RunningServer rs([](HttpServer& s) {
    s.route({.path = "/read", .handler = readWithLimit});
    s.route({.path = "/ignore", .handler = [](ServerRequest&) { return ServerResponse::empty(); }});
  });
  struct Case {
    std::string what;
    std::string request;
    std::string expectedBody;
  };
  // Begins with the header line and the blank line, so it completes a request head that is still
  // open. It carries 3 + 4 = 7 bytes; with X-Limit 5 the cut falls inside the second chunk and
  // leaves "abcde".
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
    // The bound of 2s is shorter than the read timeout of 3s, so a server that waits for more body
    // before it replies fails here.
    auto start = Clock::now();
    std::string first = conn.readResponse(3s);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(statusLine(first), "HTTP/1.1 200 OK") << first;
    EXPECT_EQ(bodyOf(first), c.expectedBody);
    // The leftover body bytes must not be taken for the next request.
    conn.send("GET /read HTTP/1.1\r\nHost: t\r\n\r\n");
    // This GET has no body, so it must answer "got=". In the first case six bytes, "456789", were
    // left unread; still in the stream, they would stand in front of this request line and spoil
    // it.
    std::string second = conn.readResponse(3s);
    EXPECT_EQ(statusLine(second), "HTTP/1.1 200 OK") << second;
    EXPECT_EQ(bodyOf(second), "got=");
  }
}

// The counterpart of the test above: when the rest of a body is too long to drain, or its framing
// is broken, the server cannot find the next request and must close.
TEST(HttpServer, LargeOrBrokenBodiesEndTheConnectionAfterTheReply) {
  // The blocks share this server but not a connection, since these replies end the connection they
  // were sent on.
  RunningServer rs([](HttpServer& s) { s.route({.path = "/read", .handler = readWithLimit}); });
  {
    // Far more than is worth draining: the reply still arrives whole.
    CurlHttpClient client;
    // The handler takes 16 bytes of 4 MiB. The client may still be sending when the answer is
    // ready, and a close at that moment could cost it the reply.
    std::string big(4 * 1024 * 1024, 'z');
    auto res = client.send({"POST", rs.url("/read"), {{"X-Limit", "16"}}, big, 10s});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "got=" + std::string(16, 'z'));
    EXPECT_EQ(res->header("Connection"), "close");
  }
  {
    RawConnection conn(rs.server.port());
    // The head is well formed, so the request gets as far as reading its body; "zz" is not a
    // hexadecimal chunk size and the read fails there.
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


// Sets the route's own bodyLimit against the limit a handler asks for. A body over the route's
// limit is refused with 413, while a handler's smaller limit only cuts what it gets.
TEST(HttpServer, RouteBodyLimitsAnswer413) {
  RunningServer rs([](HttpServer& s) {
    s.route({.path = "/small", .bodyLimit = 16, .handler = readAll});
    s.route({.path = "/read", .bodyLimit = 16, .handler = readWithLimit});
  });
  struct Case {
    std::string what;
    std::string request;
    std::string expectedStatus;
    std::string expectedBody;
  };
  // The first row announces 17 bytes and sends none, so the refusal must come from the header
  // alone. The chunked row announces no total: 0x10 = 16 bytes fit, and the one byte of the next
  // chunk goes over. In the last row the handler would take 100 bytes, but the route's limit of 16
  // still holds.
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
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
    EXPECT_EQ(statusLine(reply).substr(9, 3), c.expectedStatus) << reply;
    EXPECT_EQ(bodyOf(reply), c.expectedBody);
  }
}

// The data sent here belongs to lines that never end: a chunk extension, a trailer and a header.
// Limits on the body's content do not count these bytes, so they need bounds of their own.
TEST(HttpServer, EndlessChunkLinesAndHeadsAreRefusedWithBoundedMemory) {
  RunningServer rs([](HttpServer& s) {
    s.route({.path = "/read", .handler = readAll});
    s.route({.path = "/available", .handler = readAvailable});
  });
  // Taken once the server is running, so that its start-up does not count as growth.
  const long rssBefore = procStatus("VmRSS");
  const std::string filler(1 << 20, 'a');
  for (const std::string path : {"/read", "/available"}) {
    SCOPED_TRACE(path);
    RawConnection conn(rs.server.port());
    // The chunk size line is left open after "ext=", and the filler that follows contains no line
    // end.
    conn.send("POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=");
    // Sends up to 8 MiB, but looks before each piece whether the server has hung up, since there
    // is no use in writing to a closed connection.
    for (int i = 0; i < 8 && !conn.closedWithin(0ms); ++i) conn.send(filler);
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Payload Too Large") << reply.substr(0, 200);
  }
  {
    // A trailer without end.
    RawConnection conn(rs.server.port());
    // The chunk of size 0 has ended the content, so the filler goes into a trailer field.
    conn.send("POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: ");
    for (int i = 0; i < 4 && !conn.closedWithin(0ms); ++i) conn.send(filler);
    std::string reply = conn.readResponse(3s);
    // Compares just the first digit: any 4xx status will do here.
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
  // ThreadSanitizer's shadow memory grows with every byte touched, and
  // AddressSanitizer keeps freed memory in quarantine, so the figure means
  // nothing under either.
  if (rssBefore > 0 && !kThreadSanitizer && !kAddressSanitizer) {
    // The figures are in kB, so the bound is 16 MiB. The connections above send up to 8 + 8 + 4 +
    // 2 = 22 MiB, so a server that kept it all would go over.
    EXPECT_LT(rssAfter - rssBefore, 16 * 1024);
  }
}

// Both routes get the same request, which promises 100 bytes and ends after 10. readAvailable
// answers with what came; readAll treats the early end as a failed read.
TEST(HttpServer, ABodyCutShortCountsAsReadOnlyWhereTheRouteSaysSo) {
  RunningServer rs([](HttpServer& s) {
    s.route({.path = "/read", .handler = readAll});
    s.route({.path = "/available", .handler = readAvailable});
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
    conn.send("POST " + c.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789");
    // Gives the server time to take in the ten bytes and wait for more, so that the end meets a
    // read in progress.
    std::this_thread::sleep_for(50ms);
    // Closes the sending side only; a full close would leave no way to read the reply.
    conn.halfClose();
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), c.expectedStatus) << reply;
    EXPECT_EQ(bodyOf(reply), c.expectedBody);
  }
}


// A coding the parser does not decode would leave the body to be read as the
// next request: every Transfer-Encoding but one plain "chunked" on HTTP/1.1
// is refused, and nothing behind it is taken for a request.
TEST(HttpServer, TransferEncodingOtherThanChunkedIsRefusedAndNothingBehindItIsServed) {
  // Atomic because the handler runs on a server thread. It is declared before the server, so it is
  // still there while handlers can run.
  std::atomic<int> smuggled{0};
  RunningServer rs([&](HttpServer& s) {
    s.route({.path = "/read", .handler = readAll});
    s.route({.path = "/smuggled", .handler = [&](ServerRequest&) {
               ++smuggled;
               return ServerResponse::empty();
             }});
  });
  // A complete request placed right behind the refused one. If the server read on, it would reach
  // this route and raise the counter.
  const std::string behind = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string chunkedBody = "3\r\nabc\r\n0\r\n\r\n";
  // Where chunked is involved in a way that a lenient parser might accept, a proper chunked body
  // comes first, so that such a parser would end exactly at the request behind. Content-Length: 0
  // sets the same trap for one that goes by the length. The HTTP/1.0 row asks for keep-alive,
  // because the connection would otherwise end after one reply anyway.
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"gzip", "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + behind},
      {"chunked, gzip", "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + behind},
      {"gzip, chunked",
       "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunkedBody + behind},
      {"identity", "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n" + behind},
      {"two headers",
       "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedBody + behind},
      {"with a length", "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" +
                            behind},
      {"chunked on HTTP/1.0",
       "POST /read HTTP/1.0\r\nHost: t\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedBody + behind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(rs.server.port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.request);
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_TRUE(conn.closedWithin(3s));
    // What is left is the text of the refusal; a second response would show up behind it.
    EXPECT_EQ(conn.pending(), "400 Bad Request") << "nothing after the refusal";
  }
  EXPECT_EQ(smuggled.load(), 0);

  // Plain chunked, in any letter case, is served as before.
  RawConnection conn(rs.server.port());
  // The extra spaces around the value must be ignored as well. This also proves that the counter
  // works, so that the 0 above means something: the request behind is served once the body before
  // it is understood.
  conn.send("POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  Chunked \r\n\r\n" + chunkedBody + behind);
  std::string reply = conn.readResponse(3s);
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << reply;
  EXPECT_EQ(bodyOf(reply), "got=abc");
  EXPECT_EQ(statusLine(conn.readResponse(3s)), "HTTP/1.1 200 OK");
  EXPECT_EQ(smuggled.load(), 1);
}


// Fills the server's send queue on its connection from the client at
// `clientPort` until the kernel takes no more, as a client that never reads
// would: a write on it can no longer finish. False when there is no such
// connection.
bool fillServerSendQueue(uint16_t serverPort, uint16_t clientPort) {
  // The server runs in this same process, so its end of the connection is among our own
  // descriptors, and trying the numbers finds it. 0 to 2 are the standard streams.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, remote{};
    socklen_t localLen = sizeof local, remoteLen = sizeof remote;
    // Both ports are needed. The client's own socket has them the other way round, and the
    // listening socket has the server's port but no peer, so getpeername fails on it.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != serverPort ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0 ||
        ntohs(remote.sin_port) != clientPort) {
      continue;
    }
    const std::string junk(64 * 1024, 'x');
    // The cap of 64 MiB ends the loop if the kernel keeps taking data; the queue then never filled
    // and the result is false.
    for (std::size_t sent = 0; sent < (64u << 20);) {
      // MSG_DONTWAIT makes a full queue show as an error at once instead of blocking this thread.
      ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | kNoSignal);
      // Only "would block" means the queue is full; another error, such as a reset connection,
      // counts as failure.
      if (n <= 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      sent += static_cast<std::size_t>(n);
    }
    return false;
  }
  return false;
}

// A client that asks for 100 Continue and then reads nothing holds neither
// its connection nor a worker past the deadline: the interim reply is a write
// like any other.
TEST(HttpServer, AContinueThatCannotBeWrittenIsGivenUpAtTheDeadline) {
  constexpr auto kDeadline = 300ms;
  // These and the promises are declared before the server because its handler uses them by
  // reference, so they must be destroyed after it.
  std::atomic<uint16_t> serverPort{0}, clientPort{0};
  std::promise<void> reading;
  std::promise<Clock::time_point> gaveUp;
  RunningServer rs([&](HttpServer& s) {
    s.setHeadDeadline(kDeadline);
    // With a single handler slot, a handler stuck in its write would keep the /healthz request at
    // the end from being served.
    s.setMaxHandlers(1);
    s.route({.path = "/healthz", .handler = healthy});
    s.route({.path = "/read", .handler = [&](ServerRequest& req) {
               // Must come before readBody: the interim reply goes out when the body is first
               // asked for, and it has to find the queue already full.
               bool full = fillServerSendQueue(serverPort, clientPort);
               // Tells the test that the filling is over, so the time that took is not counted
               // against the deadline.
               reading.set_value();
               auto body = req.readBody();
               gaveUp.set_value(Clock::now());
               if (!full) return ServerResponse::error(500, "send queue not filled");
               return body ? ServerResponse::empty() : ServerResponse::error(400, "failed to read body");
             }});
  });
  serverPort = rs.server.port();
  RawConnection sleeper(rs.server.port(), nullptr, 4096);
  ASSERT_TRUE(sleeper.connected());
  // Has to be stored before the request goes out, since the handler looks the connection up by
  // this port as soon as it runs.
  clientPort = sleeper.localPort();
  sleeper.send("POST /read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  auto entered = reading.get_future();
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
  auto start = Clock::now();
  auto done = gaveUp.get_future();
  ASSERT_EQ(done.wait_for(kDeadline + 3s), std::future_status::ready) << "the handler still waits on the write";
  // The wait above allows 3s past the deadline and this allows 2s: the first tells a handler that
  // hangs from one that is late. The slack is for slow machines.
  EXPECT_LT(done.get() - start, kDeadline + 2s);

  // Its worker is free again once the handler has returned: the only one
  // there is serves the next request.
  std::string served;
  // gaveUp is set inside the handler, just before it returns, so its slot may still be taken for a
  // moment. The request is therefore repeated on new connections, 20ms apart, for up to a second.
  for (auto until = Clock::now() + 1s; served != "HTTP/1.1 200 OK" && Clock::now() < until;) {
    RawConnection next(rs.server.port());
    next.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    served = statusLine(next.readResponse(2s));
    if (served != "HTTP/1.1 200 OK") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(served, "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tolva::http_testing
