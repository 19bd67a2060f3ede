#include "support/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/recording_server.h"
#include "fakes/short_reply_server.h"
#include "fakes/tolva_process.h"
#include "support/text.h"

namespace tolva {
namespace {

using testing::CannedReply;
using testing::RecordingServer;

// Sets (or unsets) an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A loopback port that nothing listens on.
uint16_t unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string freshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolva-http-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

// A directory of the test's own holding a throwaway CA and a server
// certificate (none when the directory could not be made); removed when the
// test ends.
struct CertificateDir {
  std::string dir = freshDir();
  testing::TestCertificates certs = dir.empty() ? testing::TestCertificates{} : testing::makeTestCertificates(dir);
  ~CertificateDir() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::set<std::string> lowerNames(const HeaderList& headers) {
  std::set<std::string> names;
  for (const auto& [name, value] : headers) names.insert(lowerCase(name));
  return names;
}

TEST(CurlHttpClient, SendsExactlyTheListedHeaders) {
  RecordingServer server;
  CurlHttpClient client;
  const std::string bigBody(2 * 1024 * 1024, 'x');
  struct Case {
    std::string what;
    std::string method;
    HeaderList headers;
    std::string body;
    std::set<std::string> expectedNames;
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET", {}, "", {"host", "user-agent"}},
      {"GET with its own Accept",
       "GET",
       {{"Authorization", "token abc"}, {"Accept", "application/json"}},
       "",
       {"accept", "authorization", "host", "user-agent"}},
      {"POST with a content type",
       "POST",
       {{"Content-Type", "application/json"}},
       R"({"a":1})",
       {"content-length", "content-type", "host", "user-agent"}},
      {"POST without a content type", "POST", {}, "a=b", {"content-length", "host", "user-agent"}},
      {"large POST (no Expect)", "POST", {}, bigBody, {"content-length", "host", "user-agent"}},
      {"DELETE with a body",
       "DELETE",
       {{"Content-Type", "application/json"}},
       R"({"url":"x"})",
       {"content-length", "content-type", "host", "user-agent"}},
      {"DELETE without a body", "DELETE", {}, "", {"host", "user-agent"}},
      {"empty POST", "POST", {}, "", {"content-length", "host", "user-agent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear();
    auto res = client.send({c.method, server.url("/h?q=1"), c.headers, c.body, std::nullopt});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].target, "/h?q=1");
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(lowerNames(got[0].headers), c.expectedNames);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(got[0].header(name), value) << name;
    if (c.expectedNames.count("content-length")) {
      EXPECT_EQ(got[0].header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(CurlHttpClient, ReturnsEveryStatusWithHeadersAndFollowsNoRedirect) {
  RecordingServer server;
  server.reply("/missing", CannedReply{404, "{\"message\":\"not found\"}\n", {{"X-Thing", "yes"}}});
  server.reply("/moved", CannedReply{302, "", {{"Location", "/elsewhere"}}});
  server.reply("/head", CannedReply{200, "hello", {{"Content-Type", "text/plain"}}});
  CurlHttpClient client;

  auto missing = client.send({"GET", server.url("/missing"), {}, "", std::nullopt});
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"message\":\"not found\"}\n");
  EXPECT_EQ(missing->header("x-thing"), "yes");
  EXPECT_EQ(missing->header("X-THING"), "yes");
  EXPECT_EQ(missing->header("absent"), "");

  auto moved = client.send({"GET", server.url("/moved"), {}, "", std::nullopt});
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("Location"), "/elsewhere");
  EXPECT_TRUE(server.requestsTo("/elsewhere").empty());

  auto head = client.send({"HEAD", server.url("/head"), {}, "", std::chrono::seconds(5)});
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->header("Content-Length"), "5");
  ASSERT_EQ(server.requestsTo("/head").size(), 1u);
  EXPECT_EQ(server.requestsTo("/head")[0].method, "HEAD");
}

TEST(CurlHttpClient, TimeOutEndsTheExchangeAndSaysItWasAwaitingHeaders) {
  RecordingServer server;
  server.reply("/slow", CannedReply{200, "late", {}, std::chrono::seconds(5)});
  CurlHttpClient client;
  const std::string url = server.url("/slow");
  auto start = std::chrono::steady_clock::now();
  auto res = client.send({"POST", url, {{"Content-Type", "application/json"}}, "{}", std::chrono::milliseconds(300)});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(),
            "Post \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(CurlHttpClient, TransportFailuresNameMethodAndUrl) {
  CurlHttpClient client;
  const uint16_t port = unusedPort();
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = client.send({"GET", refusedUrl, {}, "", std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Get \"" + refusedUrl + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                           ": connect: connection refused");

  auto deleteRefused = client.send({"DELETE", refusedUrl, {}, "{}", std::nullopt});
  ASSERT_FALSE(deleteRefused.has_value());
  EXPECT_TRUE(deleteRefused.error().message().starts_with("Delete \"" + refusedUrl + "\": "))
      << deleteRefused.error().message();

  for (const std::string url : {"not a url", "file:///etc/hostname", "ftp://127.0.0.1/x", "http://[::1"}) {
    auto res = client.send({"GET", url, {}, "", std::nullopt});
    ASSERT_FALSE(res.has_value()) << url;
    EXPECT_TRUE(res.error().message().starts_with("Get \"" + url + "\": ")) << res.error().message();
  }

  auto badHeader = client.send({"POST", refusedUrl, {{"X-Evil", "a\r\nInjected: yes"}}, "", std::nullopt});
  ASSERT_FALSE(badHeader.has_value());
  EXPECT_NE(badHeader.error().message().find("invalid header field value"), std::string::npos);
}

TEST(CurlHttpClient, TrustsTheCertificatesNamedByTheEnvironment) {
  CertificateDir tls;
  ASSERT_FALSE(tls.certs.caFile.empty()) << "no directory made, or no certificates in it";
  const testing::TestCertificates& certs = tls.certs;
  RecordingServer server(certs);
  ASSERT_TRUE(server.baseUrl().starts_with("https://127.0.0.1:"));
  CurlHttpClient client;
  const std::string url = server.url("/secure");

  {
    ScopedEnv file("SSL_CERT_FILE", certs.caFile);
    ScopedEnv certDir("SSL_CERT_DIR", std::nullopt);
    auto res = client.send({"POST", url, {{"Content-Type", "application/json"}}, "{\"a\":1}", std::nullopt});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    ASSERT_EQ(server.requestsTo("/secure").size(), 1u);
    EXPECT_EQ(server.requestsTo("/secure")[0].body, "{\"a\":1}");
  }
  {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv certDir("SSL_CERT_DIR", std::nullopt);
    auto res = client.send({"GET", url, {}, "", std::nullopt});
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().message().starts_with("Get \"" + url + "\": ")) << res.error().message();
    EXPECT_NE(res.error().message().find("certificate"), std::string::npos) << res.error().message();
  }
  {
    // A directory of hashed certificate names, as c_rehash lays it out.
    const std::string hashed = tls.dir + "/hashed";
    std::filesystem::create_directory(hashed);
    const std::string cmd = "cp '" + certs.caFile + "' '" + hashed + "/'$(openssl x509 -hash -noout -in '" +
                            certs.caFile + "').0";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv certDir("SSL_CERT_DIR", hashed);
    auto res = client.send({"GET", url, {}, "", std::nullopt});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  server.stop();
}

TEST(CurlHttpClient, LoopbackNeverGoesThroughAProxy) {
  RecordingServer server;
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(unusedPort());
  ScopedEnv a("http_proxy", deadProxy);
  ScopedEnv b("HTTPS_PROXY", deadProxy);
  ScopedEnv c("ALL_PROXY", deadProxy);
  ScopedEnv d("no_proxy", "example.invalid");
  ScopedEnv e("NO_PROXY", std::nullopt);
  CurlHttpClient client;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/direct";
    auto res = client.send({"GET", url, {}, "", std::chrono::seconds(5)});
    ASSERT_TRUE(res.has_value()) << url << ": " << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(server.requestsTo("/direct").size(), 2u);
}

}  // namespace
}  // namespace tolva

namespace tolva {
namespace {

using testing::cutShortReply;
using testing::RawReply;
using testing::ShortReplyServer;

// Once the status line and headers are in, a failure while reading the body
// only ends the read; before that it is the request's error.
TEST(CurlHttpClient, ABodyCutShortEndsTheReadNotTheRequest) {
  ShortReplyServer server;
  CurlHttpClient client;
  const std::string url = server.url("/x");
  struct Case {
    std::string what;
    RawReply reply;
    std::optional<std::chrono::milliseconds> timeout;
    int status;             // 0: the request fails
    std::string bodyOrError;  // the body read, or the error after `Get "<url>": `
    bool cutShort;
  };
  const std::vector<Case> cases = {
      {"whole reply", {cutShortReply(200, "0123456789", 10)}, std::nullopt, 200, "0123456789", false},
      {"announces 100 bytes, sends 10, closes",
       {cutShortReply(200, "0123456789", 100)}, std::nullopt, 200, "0123456789", true},
      {"error status cut short", {cutShortReply(404, "missing", 100)}, std::nullopt, 404, "missing", true},
      {"announced body never sent", {cutShortReply(201, "", 100)}, std::nullopt, 201, "", true},
      {"chunked body cut mid-chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\na\r\n01234"}, std::nullopt, 200,
       "hello01234", true},
      {"malformed chunk size",
       {"HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n"}, std::nullopt, 502,
       "hello", true},
      {"time-out after the headers",
       {cutShortReply(200, "01234", 100), std::chrono::seconds(5)}, std::chrono::milliseconds(300), 200, "01234",
       true},
      {"closed before the status line", {""}, std::nullopt, 0, "Empty reply from server", false},
      {"closed inside the status line", {"HTTP/1.1 20"}, std::nullopt, 0, "Empty reply from server", false},
      {"closed inside the headers", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"}, std::nullopt, 0,
       "transfer closed with 10 bytes remaining to read", false},
      {"time-out inside the headers",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", std::chrono::seconds(5)}, std::chrono::milliseconds(300), 0,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reply("/x", c.reply);
    auto res = client.send({"GET", url, {}, "", c.timeout});
    if (c.status == 0) {
      ASSERT_FALSE(res.has_value()) << res->status << " " << res->body;
      EXPECT_EQ(res.error().message(), "Get \"" + url + "\": " + c.bodyOrError);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.bodyOrError);
    EXPECT_EQ(res->cutShort, c.cutShort);
  }
}

TEST(CurlHttpClient, ReplyBodiesAreBounded) {
  ShortReplyServer server;
  CurlHttpClient client;
  const std::string url = server.url("/x");
  const std::string endlessHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  struct Case {
    std::string what;
    RawReply reply;
    size_t limit;
    int skipBodyBelow;
    std::string error;  // empty: a 200 with the body size below
    size_t bodySize;
  };
  const std::vector<Case> cases = {
      {"endless body, default bound", {endlessHead, {}, true}, kDefaultMaxReplyBytes, 0,
       "reply body exceeds 33554432 bytes", 0},
      {"endless body, small bound", {endlessHead, {}, true}, 1000, 0, "reply body exceeds 1000 bytes", 0},
      {"body of exactly the bound", {cutShortReply(200, std::string(1000, 'a'), 1000)}, 1000, 0, "", 1000},
      {"announced beyond the bound, body skipped", {cutShortReply(200, "", 1 << 30), {}, true}, 1000, 300, "", 0},
      {"endless body skipped", {endlessHead, {}, true}, 1000, 300, "", 0},
      {"stalled body skipped", {cutShortReply(204, "", 10), std::chrono::seconds(5)}, 1000, 300, "", 0},
      {"error reply still read and bounded", {"HTTP/1.1 500 Oops\r\n\r\n", {}, true}, 1000, 300,
       "reply body exceeds 1000 bytes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reply("/x", c.reply);
    HttpRequest req{"GET", url, {}, "", std::chrono::seconds(20)};
    req.maxReplyBytes = c.limit;
    req.skipBodyBelow = c.skipBodyBelow;
    auto start = std::chrono::steady_clock::now();
    auto res = client.send(req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    if (!c.error.empty()) {
      ASSERT_FALSE(res.has_value()) << res->status;
      EXPECT_EQ(res.error().message(), "Get \"" + url + "\": " + c.error);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_GE(res->status, 200);
    EXPECT_EQ(res->body.size(), c.bodySize);
  }
}

}  // namespace
}  // namespace tolva

namespace tolva {
namespace {

using testing::CannedReply;
using testing::RecordingServer;

// Connections opened by `n` requests of one kind, one after another.
int connectionsFor(CurlHttpClient& client, const HttpRequest& request, int n) {
  int opened = 0;
  for (int i = 0; i < n; ++i) {
    auto res = client.send(request);
    if (!res) {
      ADD_FAILURE() << res.error().message();
      return -1;
    }
    opened += res->connectionsOpened;
  }
  return opened;
}

// Every request shape the program sends goes over the connection the one
// before it left open, and each peer keeps its own.
TEST(CurlHttpClient, KeepsOneConnectionPerPeerAcrossRequests) {
  RecordingServer slot, forge;
  slot.reply("/healthz", CannedReply{200, R"({"slot":"slot-1"})"});
  slot.reply("/wakeup", CannedReply{200, "ok\n"});
  slot.reply("/empty", CannedReply{204, ""});
  forge.fallback(CannedReply{201, std::string(4000, 'c')});
  CurlHttpClient client;

  auto post = [](std::string url, int skipBodyBelow) {
    HttpRequest r{"POST", std::move(url), {{"Content-Type", "application/json"}}, "{}", std::chrono::seconds(5)};
    r.skipBodyBelow = skipBodyBelow;
    return r;
  };
  ASSERT_EQ(connectionsFor(client, {"GET", slot.url("/healthz"), {}, "", std::chrono::seconds(5)}, 1), 1);
  ASSERT_EQ(connectionsFor(client, post(forge.url("/api/v1/x"), 0), 1), 1);
  struct Case {
    std::string what;
    HttpRequest request;
  };
  const std::vector<Case> cases = {
      {"GET with its body read", {"GET", slot.url("/healthz"), {}, "", std::chrono::seconds(5)}},
      {"POST whose short body is skipped", post(slot.url("/wakeup"), 300)},
      {"204 with the body skipped", post(slot.url("/empty"), 300)},
      {"HEAD", {"HEAD", slot.url("/healthz"), {}, "", std::nullopt}},
      {"the other peer, 4000-byte body read", post(forge.url("/api/v1/x"), 0)},
      {"the other peer, body skipped", post(forge.url("/api/v1/x"), 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(connectionsFor(client, c.request, 5), 0);
  }
}

// A peer that went away (restarted on the same port) costs one new
// connection, never a failed request; so does a connection idle too long.
TEST(CurlHttpClient, ReplacesConnectionsThatClosedOrIdledTooLong) {
  ConnectionLimits limits;
  limits.maxIdle = std::chrono::seconds(1);
  CurlHttpClient client(limits);
  auto first = std::make_unique<RecordingServer>();
  const uint16_t port = first->port();
  const HttpRequest get{"GET", first->url("/x"), {}, "", std::chrono::seconds(5)};
  ASSERT_EQ(connectionsFor(client, get, 2), 1);

  first.reset();
  RecordingServer second(port);
  EXPECT_EQ(connectionsFor(client, get, 3), 1);
  EXPECT_EQ(second.requestsTo("/x").size(), 3u);

  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(connectionsFor(client, get, 2), 1);
}

// Worker threads at once: each request has a connection to itself, and no
// more connections are opened than requests ran at the same time.
TEST(CurlHttpClient, ThreadsShareThePoolWithoutSharingAConnection) {
  RecordingServer server;
  server.handle("/echo", [](const testing::RecordedRequest& r) { return ServerResponse{200, {}, r.body}; });
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  ConnectionLimits limits;
  limits.perPeer = kThreads;
  CurlHttpClient client(limits);
  std::atomic<int> opened{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto res = client.send({"POST", server.url("/echo"), {}, body, std::chrono::seconds(10)});
        if (!res || res->status != 200 || res->body != body) {
          ++wrong;
          continue;
        }
        opened += res->connectionsOpened;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(opened.load(), 1);
  EXPECT_LE(opened.load(), kThreads);
}

// Over HTTPS the second and later requests cost no handshake.
TEST(CurlHttpClient, KeepsTlsConnections) {
  CertificateDir tls;
  ASSERT_FALSE(tls.certs.caFile.empty()) << "no directory made, or no certificates in it";
  const testing::TestCertificates& certs = tls.certs;
  {
    RecordingServer server(certs);
    ScopedEnv file("SSL_CERT_FILE", certs.caFile);
    ScopedEnv certDir("SSL_CERT_DIR", std::nullopt);
    CurlHttpClient client;
    const HttpRequest post{"POST", server.url("/api/v1/c"), {{"Content-Type", "application/json"}}, "{}",
                           std::chrono::seconds(5)};
    EXPECT_EQ(connectionsFor(client, post, 10), 1);
    EXPECT_EQ(server.tlsHandshakes(), 1u);
  }
}

TEST(RedactedUrl, MasksThePasswordOnly) {
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases = {
      {"https://bob:pw@forge.example/api/v1/x", "https://bob:xxxxx@forge.example/api/v1/x"},
      {"http://bob:p%40ss:w@127.0.0.1:3000", "http://bob:xxxxx@127.0.0.1:3000"},
      {"https://a:b@c@host/p?q=u:v@w", "https://a:xxxxx@host/p?q=u:v@w"},
      {"http://:tok@host", "http://:xxxxx@host"},
      {"bob:pw@host/x", "bob:xxxxx@host/x"},
      {"https://bob@forge.example/x", "https://bob@forge.example/x"},
      {"https://forge.example/x?next=http://u:p@y", "https://forge.example/x?next=http://u:p@y"},
      {"git@forge.example:owner/name", "git@forge.example:owner/name"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedUrl(c.url), c.shown) << c.url;
}

// What the user sees from the binary: errors and reports name the URL with
// its password masked.
TEST(RedactedUrl, NoCommandPrintsAPassword) {
  RecordingServer relay;
  relay.reply("/register", CannedReply{201, ""});
  const std::string dead = "127.0.0.1:" + std::to_string(unusedPort());
  const std::string live = "127.0.0.1:" + std::to_string(relay.port());
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int exitCode;
    std::string shown;  // in standard output or standard error
  };
  const std::vector<Case> cases = {
      {"refused request",
       {"agent", "register", "--relay", "http://bob:s3cret@" + dead, "--repo", "o/n", "--issue", "1", "--url",
        "http://127.0.0.1:9/wakeup"},
       1,
       "\"http://bob:xxxxx@" + dead + "/register\""},
      {"registration report",
       {"agent", "register", "--relay", "http://bob:s3cret@" + live, "--repo", "o/n", "--issue", "1", "--url",
        "http://eve:s3cret@127.0.0.1:9/wakeup"},
       0,
       "relay=http://bob:xxxxx@" + live + " repo=o/n url=http://eve:xxxxx@127.0.0.1:9/wakeup"},
      {"malformed --slot",
       {"dispatcher", "run", "--repo", "o/n", "--relay", "http://" + live, "--forgejo-token", "t", "--slot",
        "http://bob:s3cret@" + live},
       1,
       "\"http://bob:xxxxx@" + live + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ChildOptions o;
    o.args = c.args;
    o.unsetEnv = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "FORGEJO_TOKEN"};
    auto run = testing::runChild(o, std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ((run.out + run.err).find("s3cret"), std::string::npos) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.shown), std::string::npos) << run.out << run.err;
  }
}

}  // namespace
}  // namespace tolva
