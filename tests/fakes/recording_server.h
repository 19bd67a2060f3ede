// A loopback HTTP server for tests and the demo: records every request it gets
// and answers from per-path rules (status, body, delay, or a custom handler).
// Fake relays, Forgejo servers, slots and dispatchers are built from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
};

struct CannedReply {
  int status = 200;
  std::string body;
  HeaderList headers;
  std::chrono::milliseconds delay{0};
};

class RecordingServer {
 public:
  // Listens on 127.0.0.1 (port 0: any free port) and serves on a thread of its own.
  explicit RecordingServer(uint16_t port = 0, std::string address = "127.0.0.1");
  ~RecordingServer();  // stops

  uint16_t port() const { return port_; }
  std::string baseURL() const;  // "http://127.0.0.1:PORT"

  // Rules are looked up by exact path; unmatched paths answer `fallback` (200, empty).
  void reply(const std::string& path, CannedReply r);
  void handle(const std::string& path, std::function<ServerResponse(const RecordedRequest&)> h);
  void fallback(CannedReply r);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  void clear();
  // Waits until at least `n` requests were made to `path` (any path when empty).
  bool waitFor(const std::string& path, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void stop();

 private:
  ServerResponse serve(ServerRequest& req);

  HttpServer server_;
  uint16_t port_ = 0;
  std::string address_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, CannedReply> replies_;
  std::map<std::string, std::function<ServerResponse(const RecordedRequest&)>> handlers_;
  CannedReply fallback_;
  bool stopped_ = false;
};

}  // namespace tolva::testing
