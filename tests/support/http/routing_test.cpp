// The HTTP server over loopback. Routes, methods and the standard replies.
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

// Both 405 replies look alike but arise differently: the handler of /error returns its own, while
// /post-only is refused because the client sends GET.
TEST(HttpServer, RepliesCarryStandardHeadersAndUnknownPathsGet404) {
  RunningServer rs([](HttpServer& s) {
    s.route({.path = "/error", .handler = [](ServerRequest&) { return ServerResponse::error(405, "method not allowed"); }});
    s.route({.path = "/json", .handler = [](ServerRequest&) { return ServerResponse::json(R"({"a":1})"); }});
    s.route({.path = "/empty", .handler = [](ServerRequest&) { return ServerResponse::empty(); }});
    s.route({.path = "/post-only", .methods = {"POST"}, .handler = [](ServerRequest&) { return ServerResponse::empty(); }});
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
    // An empty string here, as in nosniff, is what header() is expected to give when the reply has
    // no such header.
    std::string contentType;
    std::string nosniff;
  };
  // "/json/" shows that a trailing slash makes a different path, and "/error?x=1" that the query
  // plays no part in choosing the route.
  const std::vector<Case> cases = {
      {"/nope", 404, "404 page not found\n", "text/plain; charset=utf-8", "nosniff"},
      {"/json/", 404, "404 page not found\n", "text/plain; charset=utf-8", "nosniff"},
      {"/error", 405, "method not allowed\n", "text/plain; charset=utf-8", "nosniff"},
      {"/error?x=1", 405, "method not allowed\n", "text/plain; charset=utf-8", "nosniff"},
      {"/post-only", 405, "method not allowed\n", "text/plain; charset=utf-8", "nosniff"},
      {"/json", 200, "{\"a\":1}\n", "application/json", ""},
      {"/empty", 200, "", "", ""},
  };
  CurlHttpClient client;
  // The time differs on every run, so only its shape is checked; regex_match demands that the
  // whole value fits.
  const std::regex date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client.send({"GET", rs.url(c.path), {}, "", 5s});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("Content-Type"), c.contentType);
    EXPECT_EQ(res->header("X-Content-Type-Options"), c.nosniff);
    // The expected length comes from the body in the table: "404 page not found" and its line feed
    // make 19.
    EXPECT_EQ(res->header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_TRUE(std::regex_match(res->header("Date"), date)) << res->header("Date");
  }
}

// The route names no methods, so it must accept them all, even the non-standard PURGE. The handler
// echoes the method in a header and in the body, which lets HEAD be recognised without a body.
TEST(HttpServer, HandlersSeeEveryMethodAndHeadRepliesCarryNoBody) {
  RunningServer rs([](HttpServer& s) {
    s.route({.path = "/m", .handler = [](ServerRequest& req) {
      return ServerResponse{200, {{"X-Method", req.method()}, {"Content-Type", "text/plain"}}, "m=" + req.method()};
    }});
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
  // The head flag makes readResponse stop at the blank line. Otherwise it would wait for the 6
  // announced bytes and return "" at the time-out.
  std::string head = conn.readResponse(5s, /*head=*/true);
  EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("\r\nX-Method: HEAD\r\n"), std::string::npos) << head;
  // The length is that of "m=HEAD", the body a GET-style reply would have carried.
  EXPECT_NE(head.find("\r\nContent-Length: 6\r\n"), std::string::npos) << head;
  // Had the HEAD reply carried a body, it would show up in front of this one.
  conn.send("GET /m HTTP/1.1\r\nHost: t\r\n\r\n");
  // Stray body bytes would stay buffered and make this status line read "m=HEADHTTP/1.1 200 OK".
  // Reusing the connection also shows that the HEAD reply left it open.
  std::string next = conn.readResponse();
  EXPECT_EQ(statusLine(next), "HTTP/1.1 200 OK") << next;
  EXPECT_EQ(bodyOf(next), "m=GET");
}


}  // namespace
}  // namespace tolva::http_testing
