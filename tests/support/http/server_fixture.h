// What the server's tests share: a server on a thread of its own, a raw
// client connection, a gate for handlers, and a few small handlers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

#include "support/http_server.h"

namespace tolva::http_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
inline constexpr int kNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kNoSignal = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// A server on 127.0.0.1 serving on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(const std::function<void(HttpServer&)>& setup = {}) {
    if (setup) setup(server);
    auto s = server.listen("127.0.0.1", 0);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    served_ = std::async(std::launch::async, [this] { return server.serve(); });
  }
  ~RunningServer() {
    server.close();
    if (served_.valid()) served_.wait();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  // serve()'s result once it has returned, within `within`.
  std::optional<Status> served(std::chrono::milliseconds within) {
    if (served_.wait_for(within) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }

  HttpServer server;

 private:
  std::future<Status> served_;
};

// A raw client connection, for what a well-behaved client library hides.
class RawConnection {
 public:
  // From `source`, another loopback address than 127.0.0.1, when given; with
  // a receive buffer of `receiveBuffer` bytes, when given.
  explicit RawConnection(uint16_t port, const char* source = nullptr, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    }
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
  uint16_t localPort() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
  }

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
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch m;
        std::string headers = pending_.substr(0, end);
        size_t length = 0;
        if (!head && std::regex_search(headers, m, std::regex("\r\nContent-Length: (\\d+)", std::regex::icase))) {
          length = std::stoul(m[1]);
        }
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
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }

  const std::string& pending() const { return pending_; }
  void halfClose() { ::shutdown(fd_, SHUT_WR); }

 private:
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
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

inline std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

inline std::string bodyOf(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The route that reads its body with the limit given in X-Limit.
inline ServerResponse readWithLimit(ServerRequest& req) {
  auto body = req.readBody(std::stoul(req.header("X-Limit").empty() ? "65536" : req.header("X-Limit")));
  if (!body) return ServerResponse::error(400, "failed to read body");
  return ServerResponse{200, {{"Content-Type", "text/plain"}}, "got=" + *body};
}


// A handler that announces itself and then waits until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  void enterAndWait(std::chrono::milliseconds max) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, max, [&] { return released; });
  }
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


#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A figure from /proc/self/status ("Threads", "VmRSS" in kB); 0 where there is none.
inline long procStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

inline ServerResponse healthy(ServerRequest&) { return ServerResponse::empty(); }
inline ServerResponse readAll(ServerRequest& req) {
  auto body = req.readBody();
  if (!body) return ServerResponse::error(400, "failed to read body");
  return ServerResponse{200, {{"Content-Type", "text/plain"}}, "got=" + *body};
}

inline ServerResponse readAvailable(ServerRequest& req) {
  auto body = req.readAvailableBody(64);
  if (!body) return ServerResponse::error(400, "failed to read body");
  return ServerResponse{200, {{"Content-Type", "text/plain"}}, "got=" + *body};
}


}  // namespace tolva::http_testing
