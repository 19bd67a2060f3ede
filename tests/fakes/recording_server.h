// A loopback HTTP server for tests and the demo: records every request it gets
// and answers from rules (status, body, headers, delay, or a custom handler).
// Fake relays, Forgejo servers, slots and dispatchers are built from it.
//
// Rules are looked up in this order, the first match wins:
//   method + target (path with query), target, method + path, path, fallback.
// A request is recorded (body read in full) before its rule runs, so a test
// that waits for it sees it even while a delayed reply is still pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace tolva::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  std::string path;
  HeaderList headers;  // as received (names as sent)
  std::string body;

  std::string header(std::string_view name) const;  // case-insensitive, "" if absent
  bool hasHeader(std::string_view name) const;       // case-insensitive
};

struct CannedReply {
  int status = 200;
  std::string body;
  HeaderList headers;
  // Waited before answering; cut short when the server stops.
  std::chrono::milliseconds delay{0};
};

using RecordingHandler = std::function<ServerResponse(const RecordedRequest&)>;

// Files of a throwaway certificate authority and of a server certificate that
// it signed for 127.0.0.1 (and "localhost"), made with the openssl command.
struct TestCertificates {
  std::string caFile;    // ca.pem: trust this (SSL_CERT_FILE)
  std::string certFile;  // cert.pem: the server's certificate
  std::string keyFile;   // key.pem: its private key
};
// Writes the files into `dir` (which must exist); fails the current test and
// returns empty paths when openssl is missing or fails.
TestCertificates makeTestCertificates(const std::string& dir);

struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

class RecordingServer {
 public:
  // Listens on `address` (port 0: any free port) and serves on a thread of its
  // own. With `tls`, it speaks HTTPS with that certificate. Throws
  // std::runtime_error when it cannot listen.
  explicit RecordingServer(uint16_t port = 0, std::string address = "127.0.0.1",
                           std::optional<TlsFiles> tls = std::nullopt);
  explicit RecordingServer(const TestCertificates& tls, uint16_t port = 0);
  ~RecordingServer();  // stops
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  uint16_t port() const { return port_; }
  std::string baseUrl() const;                    // "http://127.0.0.1:PORT" ("https://" with TLS)
  std::string url(const std::string& path) const;  // baseURL() + path
  // TLS handshakes completed so far (0 without TLS).
  size_t tlsHandshakes() const;

  // Canned replies: by path or target ("/p?x=1"), or by method and path.
  void reply(const std::string& path, CannedReply r);
  void reply(const std::string& method, const std::string& path, CannedReply r);
  // Custom answers, looked up like canned replies. A handler runs on the
  // connection's own thread; several may run at once.
  void handle(const std::string& path, RecordingHandler h);
  void handle(const std::string& method, const std::string& path, RecordingHandler h);
  // For requests that match no rule (default: 200, empty body).
  void fallback(CannedReply r);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path) const;
  void clear();
  // Waits until at least `n` requests were made to `path` (any path when empty).
  bool waitFor(const std::string& path, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `done` holds for the requests recorded so far.
  bool waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops serving: open connections are cut, pending delays end. Idempotent.
  void stop();

 private:
  struct TlsFront;

  void start(uint16_t port, const std::optional<TlsFiles>& tls);
  ServerResponse serve(ServerRequest& req);
  static std::string ruleKey(const std::string& method, const std::string& pathOrTarget);

  HttpServer server_;
  uint16_t port_ = 0;
  std::string address_;
  bool tls_ = false;
  std::unique_ptr<TlsFront> front_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  // Keyed by ruleKey(): "METHOD path" or " path" for any method.
  std::map<std::string, CannedReply> replies_;
  std::map<std::string, RecordingHandler> handlers_;
  CannedReply fallback_;
  bool stopped_ = false;
};

}  // namespace tolva::testing
