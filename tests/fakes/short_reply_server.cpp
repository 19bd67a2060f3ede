/*
 * Answers HTTP requests with raw bytes chosen by the test, so that replies can be cut short,
 * endless or held open. An acceptor thread starts a worker per connection, which wraps the
 * descriptor in a plain or TLS Connection, reads one request, records it and writes the reply for
 * its path. The connection closes after that single exchange. Impl::mu guards the rules, the
 * requests, the open descriptors and the worker list, which stop() uses to wake and join the
 * threads.
 */
#include "fakes/short_reply_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "support/text.h"

namespace tolva::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using Tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 1024 * 1024;
// Even an endless reply ends after 1 GiB, which is 65536 chunks of 16 KiB.
constexpr size_t kMaxEndless = size_t{1} << 30;

// One accepted connection, plain or TLS. Reads and writes report false once
// the connection is gone.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool handshake() { return true; }
  virtual bool readSome(char* data, size_t size, size_t& got) = 0;
  virtual bool write(std::string_view bytes) = 0;
};

class PlainConnection : public Connection {
 public:
  explicit PlainConnection(int fd) : fd_(fd) {}
  bool readSome(char* data, size_t size, size_t& got) override {
    ssize_t n = ::recv(fd_, data, size, 0);
    // Zero means that the peer closed its side, which counts as gone just like an error.
    if (n <= 0) return false;
    got = static_cast<size_t>(n);
    return true;
  }
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

// TLS over a descriptor that the caller keeps owning (and closes).
class TlsConnection : public Connection {
 public:
  TlsConnection(int fd, ssl::context& ctx) : stream_(ioc_, ctx) {
    boost::system::error_code ec;
    // The stream closes the descriptor it is given, so it gets a duplicate. Both refer to the same
    // socket, so a shutdown() of the original in stop() also wakes a TLS read blocked here.
    stream_.next_layer().assign(Tcp::v4(), ::dup(fd), ec);
  }
  ~TlsConnection() override {
    // No close_notify: the peer sees the connection simply end.
    boost::system::error_code ignored;
    stream_.next_layer().close(ignored);
  }
  bool handshake() override {
    boost::system::error_code ec;
    stream_.handshake(ssl::stream_base::server, ec);
    return !ec;
  }
  bool readSome(char* data, size_t size, size_t& got) override {
    boost::system::error_code ec;
    got = stream_.read_some(asio::buffer(data, size), ec);
    return !ec && got > 0;
  }
  bool write(std::string_view bytes) override {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

 private:
  asio::io_context ioc_;
  ssl::stream<Tcp::socket> stream_;
};

// Reads one request: its head, then as many body bytes as Content-Length says.
std::optional<RecordedRequest> readRequest(Connection& c) {
  std::string data;
  char buf[16 * 1024];
  size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the head can exceed the limit by up to one buffer.
    if (data.size() > kMaxHead) return std::nullopt;
    size_t got = 0;
    if (!c.readSome(buf, sizeof buf, got)) return std::nullopt;
    data.append(buf, got);
  }
  RecordedRequest req;
  std::string_view head(data.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which makes the target the 6 characters
  // from 4 and the path "/a". A line with fewer than two spaces is rejected.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  req.path = req.target.substr(0, req.target.find('?'));
  size_t bodySize = 0;
  // lineEnd is the end of the previous line, starting with the request line. The last header has
  // no line break after it within head, so find() gives npos and the loop ends after that line.
  while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(trimSpace(line.substr(colon + 1)));
    if (equalsIgnoreCase(name, "Content-Length")) bodySize = std::stoul(value);
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  if (bodySize > kMaxBody) return std::nullopt;
  // Reads may have gone past the head, so the body starts with what is already in data, after the
  // 4 bytes of the blank line.
  req.body = data.substr(headEnd + 4);
  while (req.body.size() < bodySize) {
    size_t got = 0;
    if (!c.readSome(buf, sizeof buf, got)) return std::nullopt;
    req.body.append(buf, got);
  }
  // Drops bytes beyond Content-Length. Without that header the body is empty.
  req.body.resize(bodySize);
  return req;
}

}  // namespace

// `announced` is not tied to the body's size: with body "abc" and announced 10, the client waits
// for 7 more bytes and sees the connection end instead.
std::string cutShortReply(int status, const std::string& body, size_t announced,
                          const std::string& contentType) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" + body;
}

struct ShortReplyServer::Impl {
  int listenFd = -1;
  std::unique_ptr<ssl::context> tls;
  std::thread acceptor;
  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  std::set<int> open;  // connections being served
  std::vector<std::thread> workers;
  std::vector<RecordedRequest> requests;
  std::map<std::string, RawReply> replies;
  RawReply fallback{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};

  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listenFd, nullptr, nullptr);
      std::lock_guard lock(mu);
      // Checked under the same lock that stop() holds while it sets the flag and shuts down the
      // open descriptors. A new connection is thus either in `open` in time to be shut down or
      // closed here.
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      open.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    {
      // The inner block destroys the connection, and with it the TLS duplicate, before the
      // descriptor itself is shut down and closed.
      std::unique_ptr<Connection> c;
      if (tls) {
        c = std::make_unique<TlsConnection>(fd, *tls);
      } else {
        c = std::make_unique<PlainConnection>(fd);
      }
      if (c->handshake()) {
        if (auto req = readRequest(*c)) answer(*c, *req);
      }
    }
    ::shutdown(fd, SHUT_WR);
    // Held across erase and close: once closed, the number can be given to another descriptor,
    // which stop() must not find in `open` and shut down.
    std::lock_guard lock(mu);
    open.erase(fd);
    ::close(fd);
  }

  void answer(Connection& c, const RecordedRequest& req) {
    RawReply r;
    {
      std::lock_guard lock(mu);
      // Recorded before the first byte is written, so a client that has its reply can rely on
      // finding the request in requests().
      requests.push_back(req);
      auto it = replies.find(req.path);
      // Copied so that the slow writes below run without the lock. Only the path selects the
      // reply, not the method or the query.
      r = it != replies.end() ? it->second : fallback;
    }
    if (!c.write(r.bytes)) return;
    if (r.endless) {
      const std::string filler(16 * 1024, 'x');
      for (size_t sent = 0; sent < kMaxEndless; sent += filler.size()) {
        if (!c.write(filler)) return;
      }
    }
    if (r.holdOpen.count() > 0) {
      std::unique_lock lock(mu);
      stopped.wait_for(lock, r.holdOpen, [this] { return stopping; });
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    stopped.notify_all();
    ::shutdown(listenFd, SHUT_RDWR);
    // Joined before the listening descriptor is closed, so accept() never runs on a number that
    // may have been reused. After the join no more workers can be added.
    if (acceptor.joinable()) acceptor.join();
    ::close(listenFd);
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu);
      // Workers take mu when they finish, so joining them with the lock held would deadlock. They
      // are moved out first and joined without it.
      all.swap(workers);
    }
    for (auto& t : all) t.join();
  }
};

ShortReplyServer::ShortReplyServer() : impl_(std::make_unique<Impl>()) {
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so bind() picks a free one and getsockname() reads it back.
  if (impl_->listenFd < 0 || ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(impl_->listenFd, 64) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    throw std::runtime_error("short reply server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The thread keeps a plain pointer to Impl, which stays valid because stop() joins it before
  // impl_ is destroyed.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

// Once the delegated constructor has returned, the object counts as constructed. If loading a
// certificate file throws, the destructor therefore still runs and stops the acceptor.
ShortReplyServer::ShortReplyServer(const TestCertificates& tls) : ShortReplyServer() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(tls.certFile);
  ctx->use_private_key_file(tls.keyFile, ssl::context::pem);
  {
    std::lock_guard lock(impl_->mu);
    impl_->tls = std::move(ctx);
  }
  tls_ = true;
}

ShortReplyServer::~ShortReplyServer() { stop(); }

std::string ShortReplyServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ShortReplyServer::baseUrl() const { return (tls_ ? "https://" : "http://") + host(); }

void ShortReplyServer::reply(const std::string& path, RawReply r) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[path] = std::move(r);
}

void ShortReplyServer::fallback(RawReply r) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(r);
}

std::vector<RecordedRequest> ShortReplyServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> ShortReplyServer::requestsTo(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void ShortReplyServer::stop() { impl_->stop(); }

}  // namespace tolva::testing
