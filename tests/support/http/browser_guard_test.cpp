// The door check against web pages, and the signed admission of a route,
// through the server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/http/browser_guard.h"
#include "support/http/server_fixture.h"
#include "support/http/signed_admission.h"

namespace tolva::http_testing {
namespace {

using Headers = BrowserGuard::Headers;

// Calls the guard directly, with no server. A row passes or fails on whether a reason comes back,
// not on its wording.
TEST(BrowserGuard, RefusesWhatPagesOfOtherOriginsAndRebindingSend) {
  // Configured in mixed case on purpose: the "configured name" row sends dispatcher.lan:18081, so
  // the match has to ignore both letter case and the port.
  const BrowserGuard guard({"Dispatcher.LAN"});
  struct Case {
    std::string what;
    std::string method;
    // Whether the route accepts POST. A content type is demanded only when this is true and the
    // method is POST too: of the three "no type" rows, only POST with true is refused.
    bool takesPost;
    // A header left out differs from an empty one: {} passes as a client that is not a browser,
    // while .host = "" is refused.
    Headers headers;
    bool refused;
  };
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {"loopback with port", "GET", false, {.host = "127.0.0.1:18081"}, false},
      {"LAN address", "GET", false, {.host = "192.168.1.20:18081"}, false},
      {"bracketed v6", "GET", false, {.host = "[::1]:18081"}, false},
      {"bracketed v6 without port", "GET", false, {.host = "[fe80::1]"}, false},
      {"localhost", "GET", false, {.host = "LocalHost:18081"}, false},
      {"configured name", "GET", false, {.host = "dispatcher.lan:18081"}, false},
      {"no Host (not a browser)", "GET", false, {}, false},
      {"rebinding name", "GET", false, {.host = "evil.example:18081"}, true},
      {"localhost as a suffix", "GET", false, {.host = "localhost.evil.example"}, true},
      {"short v4 form", "GET", false, {.host = "127.1:18081"}, true},
      {"v4 part over 255", "GET", false, {.host = "127.0.0.256"}, true},
      {"bare v6", "GET", false, {.host = "::1"}, true},
      {"bad port", "GET", false, {.host = "127.0.0.1:99999"}, true},
      {"empty port", "GET", false, {.host = "127.0.0.1:"}, true},
      {"empty Host", "GET", false, {.host = ""}, true},
      {"own origin", "POST", true, {.host = "127.0.0.1:18081", .origin = "http://127.0.0.1:18081",
                                    .contentType = json}, false},
      {"own origin, default port", "GET", false, {.host = "127.0.0.1", .origin = "http://127.0.0.1:80"}, false},
      {"other origin", "POST", true, {.host = "127.0.0.1:18081", .origin = "http://evil.example",
                                      .contentType = json}, true},
      {"other port", "GET", false, {.host = "127.0.0.1:18081", .origin = "http://127.0.0.1:8080"}, true},
      {"https origin", "GET", false, {.host = "127.0.0.1:18081", .origin = "https://127.0.0.1:18081"}, true},
      {"null origin", "GET", false, {.host = "127.0.0.1:18081", .origin = "null"}, true},
      {"origin without Host", "GET", false, {.origin = "http://"}, true},
      {"same-origin fetch", "GET", false, {.host = "127.0.0.1", .fetchSite = "same-origin"}, false},
      {"typed address", "GET", false, {.host = "127.0.0.1", .fetchSite = "none"}, false},
      {"cross-site fetch", "GET", false, {.host = "127.0.0.1", .fetchSite = "cross-site"}, true},
      {"same-site fetch", "GET", false, {.host = "127.0.0.1", .fetchSite = "same-site"}, true},
      {"JSON with charset", "POST", true, {.host = "127.0.0.1", .contentType = "Application/JSON ; charset=utf-8"},
       false},
      {"text/plain", "POST", true, {.host = "127.0.0.1", .contentType = "text/plain;charset=UTF-8"}, true},
      {"form", "POST", true, {.host = "127.0.0.1", .contentType = "application/x-www-form-urlencoded"}, true},
      {"JSON look-alike", "POST", true, {.host = "127.0.0.1", .contentType = "application/json-seq"}, true},
      {"no type", "POST", true, {.host = "127.0.0.1"}, true},
      {"no type, route without POST", "POST", false, {.host = "127.0.0.1"}, false},
      {"no type, GET", "GET", true, {.host = "127.0.0.1"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard.refusal(c.method, c.takesPost, c.headers).has_value(), c.refused) << c.what;
  }
  // The flag takes a bare host name. A scheme, a port, a space or a leading dot or dash is
  // rejected up front, as is an empty string.
  EXPECT_TRUE(BrowserGuard::checkHostFlag("dispatcher.lan"));
  for (const char* bad : {"", "http://x", "x:80", "a b", ".x", "-x"}) {
    EXPECT_FALSE(BrowserGuard::checkHostFlag(bad)) << bad;
  }
}

// What a page's no-cors POST brings, as Chromium sends it.
const std::string kForgedHead =
    "POST /act HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
    "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nContent-Type: text/plain;charset=UTF-8\r\n";

// The same guard as a door check on real sockets: a refusal has to come ahead of both body and
// handler, and its reason goes to the callback rather than to the client.
TEST(BrowserGuard, RefusedAtTheDoorBeforeTheBodyWithTheReasonLogged) {
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::string> refusals;
  // The lambdas hold references to the counter, mutex and list, so those are declared before the
  // server and are destroyed after it.
  RunningServer rs([&](HttpServer& s) {
    s.route({.path = "/act", .methods = {"POST"}, .handler = [&](ServerRequest&) {
               ++handled;
               return ServerResponse::empty();
             }});
    s.guardDoor(BrowserGuard().doorCheck(), [&](const std::string& peer, const std::string& path,
                                                const std::string& reason) {
      std::lock_guard lock(mu);
      refusals.push_back(peer + " " + path + " " + reason);
    });
  });
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      // The body is announced but never sent: the refusal does not wait for it.
      {kForgedHead + "Content-Length: 100\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"POST /act HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 200 OK"},
      {"POST /act HTTP/1.1\r\nHost: a.example\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    RawConnection conn(rs.server.port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.request);
    // The first row never sends its 100 bytes, so a server that read the body before judging would
    // have no 403 to show within these 3 seconds.
    std::string reply = conn.readResponse(3s);
    EXPECT_EQ(statusLine(reply), c.status) << c.request;
    // The client learns nothing but "forbidden"; the detail is in the list checked below.
    if (c.status.ends_with("Forbidden")) {
      EXPECT_EQ(bodyOf(reply), "forbidden\n");
    }
  }
  EXPECT_EQ(handled, 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(refusals.size(), 2u);
  // This request also carries a cross-site fetch header and a text/plain type, either of which is
  // refused by itself. The expected text fixes the Origin as the reason reported.
  EXPECT_EQ(refusals[0], "127.0.0.1 /act cross-origin request (Origin \"http://evil.example\")");
  EXPECT_EQ(refusals[1], "127.0.0.1 /act more than one Host header");
}

// Runs the same five requests at two body sizes, because admission happens in a different place
// for each and both must give the same answers.
TEST(SignedAdmission, OnlySignedRequestsReachTheHandlerWhateverTheBodySize) {
  const std::string key(64, 'k');
  // Handed to the route by pointer, so it has to outlive the server declared below.
  SignatureVerifier verifier;
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::string> refusals;
  // Serves as both the normal and the quick handler, so the counter covers either way in. Echoing
  // the body size shows that the body can still be read after the signature check has used it; a
  // failed read would show as 0.
  Handler read = [&](ServerRequest& r) {
    Result<std::string> body = r.readBody();
    ++handled;
    return ServerResponse{200, {}, "got " + std::to_string(body ? body->size() : 0)};
  };
  RunningServer rs([&](HttpServer& s) {
    // The limit of 1,048,576 bytes leaves room for the largest body sent here, 200,001 bytes, so
    // no answer comes from the size limit.
    s.route({.path = "/act",
             .methods = {"POST"},
             .bodyLimit = 1u << 20,
             .handler = read,
             .quick = [&](ServerRequest& r, std::string_view) -> std::optional<ServerResponse> { return read(r); },
             .admit = requireSignature({.keys = {key},
                                        .verifier = &verifier,
                                        .refused = [&](const std::string&, const std::string& path,
                                                       std::string_view reason) {
                                          std::lock_guard lock(mu);
                                          refusals.push_back(path + ": " + std::string(reason));
                                        }})});
  });
  // Each call uses a connection of its own. The target has a query, ?x=1, while the signature is
  // made over /act alone, so a 200 also shows that the query is not part of what is signed.
  auto post = [&](const std::string& body, const std::string& extraHead) {
    RawConnection conn(rs.server.port());
    conn.send("POST /act?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extraHead +
              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return conn.readResponse(5s);
  };
  // The time is a parameter so that a caller can produce a correct signature that is already old.
  auto signedHead = [&](const std::string& body, int64_t at) {
    SignatureHeaders h = signRequest(key, "POST", "/act", body, at);
    return std::string(kTimestampHeader) + ": " + h.timestamp + "\r\n" + std::string(kSignatureHeader) + ": " +
           h.signature + "\r\n";
  };
  // Taken once for both rounds. Time passing during the test only makes the 301-second-old
  // signature older.
  const int64_t now = unixSeconds(std::chrono::system_clock::now());
  // Small bodies are judged on the I/O thread, large ones (past the read-ahead) on the worker.
  for (std::size_t size : {std::size_t{2}, std::size_t{200'000}}) {
    SCOPED_TRACE(size);
    const std::string body(size, 'b');
    // Kept in a variable because the replay below must send exactly the same timestamp and
    // signature.
    const std::string head = signedHead(body, now);
    std::string ok = post(body, head);
    EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK") << ok;
    EXPECT_EQ(bodyOf(ok), "got " + std::to_string(size));
    // Nothing has changed since the accepted request, so only the memory of its signature can
    // refuse this one.
    std::string again = post(body, head);
    EXPECT_EQ(statusLine(again), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(bodyOf(again), "replayed request\n");
    EXPECT_EQ(bodyOf(post(body, "")), "missing signature\n");
    // The body has one byte more than was signed. Signing at now - 1 gives headers not used
    // before, so the refusal cannot be put down to a replay.
    EXPECT_EQ(bodyOf(post(body + "x", signedHead(body, now - 1))), "wrong signature\n");
    // Signed correctly for this very body, so age is the only ground for refusal.
    EXPECT_EQ(bodyOf(post(body, signedHead(body, now - 301))), "signature expired\n");
  }
  // One admitted request for each size; none of the refused ones reached the handler.
  EXPECT_EQ(handled, 2);
  std::lock_guard lock(mu);
  // Four refusals for each of two sizes. The first is the replay, since each round opens with a
  // request that is admitted.
  EXPECT_EQ(refusals.size(), 8u);
  EXPECT_EQ(refusals.front(), "/act: replayed request");
}

}  // namespace
}  // namespace tolva::http_testing
