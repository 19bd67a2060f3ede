// An HTTP/HTTPS client. The interface lets commands and services be tested with
// a fake; CurlHttpClient is the real one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace tolva {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent exactly as listed; nothing else is added (no Accept, no User-Agent
  // beyond the client's own, no Expect).
  HeaderList headers;
  std::string body;
  // Bounds the whole exchange; none when empty.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;

  // First header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (cannot connect, TLS, time-out, malformed URL) is an
  // error whose text names the method and URL, Go style:
  //   Post "http://127.0.0.1:1/x": Failed to connect to 127.0.0.1 port 1: Connection refused
  // Any HTTP status is a response, not an error.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// libcurl. Safe for concurrent use (one easy handle per request). Reads
// SSL_CERT_FILE / SSL_CERT_DIR for its trust store, never goes through a proxy
// for loopback, follows no redirects.
class CurlHttpClient : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& request) override;
};

// Call once in main before any thread starts.
void initHttpClientGlobals();

}  // namespace tolva
