// A loopback server that answers with raw bytes, for replies a well-behaved
// HTTP server never sends: a body shorter than its Content-Length, a chunked
// body cut mid-chunk, a connection closed inside the status line, a body that
// never ends. It reads each request whole (head and Content-Length body),
// records it, writes the bytes of the matching rule and then closes the
// connection (or keeps it open, or streams without end, as the rule says).
// Plain HTTP, or HTTPS with a certificate from makeTestCertificates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/recording_server.h"

namespace tolva::testing {

struct RawReply {
  std::string bytes;  // written as they are
  // After the bytes: keep the connection open this long (cut short when the
  // server stops) before closing it.
  std::chrono::milliseconds holdOpen{0};
  // After the bytes: write filler until the client goes away (or 1 GiB).
  bool endless = false;
};

// The head of a reply with `status` that announces `announced` body bytes,
// followed by `body` (which may be shorter).
std::string cutShortReply(int status, const std::string& body, size_t announced,
                          const std::string& contentType = "text/plain");

class ShortReplyServer {
 public:
  ShortReplyServer();                                       // plain HTTP on 127.0.0.1
  explicit ShortReplyServer(const TestCertificates& tls);  // HTTPS on 127.0.0.1
  ~ShortReplyServer();                                      // stops
  ShortReplyServer(const ShortReplyServer&) = delete;
  ShortReplyServer& operator=(const ShortReplyServer&) = delete;

  uint16_t port() const { return port_; }
  std::string baseUrl() const;
  std::string url(const std::string& path) const { return baseUrl() + path; }
  std::string host() const;  // "127.0.0.1:PORT"

  // The reply for a path (the target without its query); `fallback` for the rest
  // (default: 200 with an empty body).
  void reply(const std::string& path, RawReply r);
  void fallback(RawReply r);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;

  void stop();  // idempotent; cuts open connections

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace tolva::testing
