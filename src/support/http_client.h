// An HTTP/HTTPS client. The interface lets commands and services be tested with
// a fake; CurlHttpClient is the real one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace tolva {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The largest reply body a request takes in unless it sets its own bound.
inline constexpr std::size_t kDefaultMaxReplyBytes = 32 * 1024 * 1024;
// The bound for replies of this system's own services (relay, dispatcher),
// whose bodies are short status texts.
inline constexpr std::size_t kServiceReplyBytes = 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent exactly as listed; nothing else is added (no Accept, no User-Agent
  // beyond the client's own, no Expect).
  HeaderList headers;
  std::string body;
  // Bounds the whole exchange; none when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // A reply body longer than this fails the request.
  std::size_t maxReplyBytes = kDefaultMaxReplyBytes;
  // A reply whose status is below this is complete once its headers are in:
  // its body is neither kept nor waited for (a short body that came with the
  // headers is read past, so that the connection can carry the next request).
  // 0: every body is read.
  int skipBodyBelow = 0;
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;
  // The body was not read to its end (the peer closed early, a broken chunk,
  // a time-out after the headers, or skipBodyBelow): `body` holds what arrived.
  bool cutShort = false;
  // Connections this exchange opened: 0 when it went over a kept one.
  int connectionsOpened = 0;

  // First header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (cannot connect, TLS, time-out, malformed URL) is an
  // error whose text names the method and the quoted URL (its password
  // masked, see redactedURL) first:
  //   Post "http://127.0.0.1:1/x": Failed to connect to 127.0.0.1 port 1: Connection refused
  // Any HTTP status is a response, not an error. Once a status line and
  // its headers have arrived, a failure while reading the body only ends the
  // read: the response carries the status and whatever body arrived. A body
  // longer than the request's maxReplyBytes fails the request:
  //   Get "http://127.0.0.1:8080/x": reply body exceeds 33554432 bytes
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// How many connections a CurlHttpClient keeps open between requests, and for
// how long.
struct ConnectionLimits {
  // Idle connections kept per peer (scheme, host and port); a peer gets as
  // many as were in use at once, up to this.
  std::size_t perPeer = 4;
  // Idle connections kept in all.
  std::size_t total = 16;
  // A connection idle this long is closed instead of reused.
  std::chrono::seconds maxIdle{60};
};

// libcurl. Safe for concurrent use: a request borrows a transfer handle, with
// the one connection it keeps, from the peer's pool for as long as it runs,
// and gives it back afterwards, so the next request to that peer goes over
// the same connection (and TLS sessions are resumed across handles). Reads
// SSL_CERT_FILE / SSL_CERT_DIR for its trust store, never goes through a proxy
// for loopback, follows no redirects.
class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(ConnectionLimits limits = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request) override;

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

// `url` with the password of its userinfo replaced by "xxxxx"
// ("https://bob:pw@host/x" -> "https://bob:xxxxx@host/x"), for texts that
// show a URL. Anything else stays as it is.
std::string redactedUrl(std::string_view url);

// Call once in main before any thread starts.
void initHttpClientGlobals();

}  // namespace tolva
