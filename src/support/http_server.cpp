// HttpServer on Boost.Beast. The accept loop runs on the thread that calls
// serve(); every accepted connection gets a thread of its own that reads
// requests with blocking calls, so a slow handler never holds up another
// connection. Sockets are tracked so that close() can cut them all at once.
#include "support/http_server.h"
#include "support/text.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace tolva {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How much of a body that the handler left unread is still read and thrown
// away so that the connection can take the next request.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// How long a closing connection keeps reading what the peer still sends, so
// that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::uint32_t kHeaderLimit = 1 << 20;

char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// "content-type" -> "Content-Type"; names with other than token characters stay as given.
std::string canonicalHeaderName(std::string_view name) {
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr) ||
        c == '\0') {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : lowerChar(c);
    upper = c == '-';
  }
  return out;
}

std::string httpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string reasonPhrase(int status) {
  auto code = http::int_to_status(static_cast<unsigned>(status));
  if (code == http::status::unknown) return "status code " + std::to_string(status);
  auto reason = http::obsolete_reason(code);
  return std::string(reason.data(), reason.size());
}

// The type a reply without one gets, from a look at its first bytes.
std::string sniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && std::strchr("\t\n\f\r ", head[i]) != nullptr) ++i;
  std::string start = lowerCase(std::string(head.substr(i, 14)));
  if (start.starts_with("<!doctype html") || start.starts_with("<html")) return "text/html; charset=utf-8";
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string stripLineBreaks(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target: absolute form reduced to its path, query cut
// off, percent escapes decoded (an invalid escape is kept as it is).
std::string pathOf(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && equalsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 &&
        hexValue(target[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
  tcp::socket socket;
  const int fd;
  bool active = false;  // a request is being handled; guarded by State::mu
};

struct State {
  // Declared first so that it outlives every socket below.
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::string listenAddress;  // "127.0.0.1:8080", for messages

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Handler> routes;
  Handler fallback;
  PeerFilter peers;
  std::function<void(const std::string&, const std::string&)> refusedPeer;
  std::set<std::shared_ptr<Connection>> connections;
  std::map<std::thread::id, std::thread> running;  // connection threads
  std::vector<std::thread> finished;               // ended, to be joined
  int inFlight = 0;
  bool closed = false;        // close() or shutdown() was called
  bool shuttingDown = false;  // shutdown(): finish requests, then close
  bool serving = false;       // the accept loop is running
  bool serveCalled = false;
  uint16_t port = 0;
  std::optional<Error> acceptFailure;

  // Stops the accept loop; mu must be held.
  void stopAccepting(std::shared_ptr<State> self) {
    if (!acceptor) return;
    if (serving) {
      asio::post(ioc, [self] {
        beast::error_code ignored;
        if (self->acceptor) self->acceptor->close(ignored);
      });
    } else {
      beast::error_code ignored;
      acceptor->close(ignored);
    }
  }

  void joinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      done.swap(finished);
    }
    for (auto& t : done) {
      if (t.joinable()) t.join();
    }
  }
};

class BeastRequest : public ServerRequest {
 public:
  BeastRequest(Connection& conn, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser)
      : conn_(conn), buffer_(buffer), parser_(parser) {
    const auto& msg = parser_.get();
    auto m = msg.method_string();
    method_.assign(m.data(), m.size());
    auto t = msg.target();
    target_.assign(t.data(), t.size());
    path_ = pathOf(target_);
    auto expect = msg[http::field::expect];
    expectsContinue_ = msg.version() >= 11 && equalsIgnoreCase(std::string_view(expect.data(), expect.size()),
                                                              "100-continue");
  }

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }

  std::string header(std::string_view name) const override {
    const auto& msg = parser_.get();
    auto it = msg.find(beast::string_view(name.data(), name.size()));
    if (it == msg.end()) return {};
    auto v = it->value();
    return std::string(v.data(), v.size());
  }

  HeaderList headers() const override {
    HeaderList out;
    for (const auto& field : parser_.get()) {
      auto name = field.name_string();
      auto value = field.value();
      out.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    return out;
  }

  Result<std::string> readBody(std::size_t limit) override {
    if (bodyRequested_) return fail("request body already read");
    bodyRequested_ = true;
    std::string out;
    if (parser_.is_done()) return out;
    if (!sendContinue()) {
      failed_ = true;
      return fail("writing 100 Continue: connection closed");
    }
    char chunk[16 * 1024];
    while (!parser_.is_done() && out.size() < limit) {
      size_t want = std::min(sizeof chunk, limit - out.size());
      auto got = readSome(chunk, want);
      if (!got) {
        failed_ = true;
        return fail(got.error());
      }
      out.append(chunk, *got);
    }
    return out;
  }

  // After the handler: makes the connection ready for the next request by
  // reading what is left of a modest body. False when the connection must close.
  bool finishBody() {
    if (failed_) return false;
    if (parser_.is_done()) return true;
    if (expectsContinue_ && !continueSent_) return false;  // the client waits for our word
    if (auto left = parser_.content_length_remaining(); left && *left > kDrainLimit) return false;
    char chunk[16 * 1024];
    std::uint64_t drained = 0;
    while (!parser_.is_done()) {
      auto got = readSome(chunk, sizeof chunk);
      if (!got) return false;
      drained += *got;
      if (drained > kDrainLimit) return false;
    }
    return true;
  }

  bool bodyComplete() const { return parser_.is_done(); }

 private:
  Result<size_t> readSome(char* into, size_t size) {
    auto& body = parser_.get().body();
    body.data = into;
    body.size = size;
    beast::error_code ec;
    http::read(conn_.socket, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
          ec == asio::error::eof) {
        return fail("unexpected EOF");
      }
      return fail(ec.message());
    }
    return size - body.size;
  }

  bool sendContinue() {
    if (!expectsContinue_ || continueSent_) return true;
    continueSent_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    asio::write(conn_.socket, asio::buffer(kContinue), ec);
    return !ec;
  }

  Connection& conn_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::string method_, target_, path_;
  bool expectsContinue_ = false;
  bool continueSent_ = false;
  bool bodyRequested_ = false;
  bool failed_ = false;
};

// The status line and headers of a reply (and its body unless `head`).
std::string renderResponse(const ServerResponse& r, bool head, bool closeAfter) {
  int status = (r.status < 100 || r.status > 999) ? 500 : r.status;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  bool hasDate = false, hasType = false;
  for (const auto& [rawName, value] : r.headers) {
    std::string name = canonicalHeaderName(stripLineBreaks(rawName));
    if (name.empty() || name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") {
      continue;
    }
    hasDate = hasDate || name == "Date";
    hasType = hasType || name == "Content-Type";
    out += name + ": " + stripLineBreaks(value) + "\r\n";
  }
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed && !hasType && !r.body.empty()) out += "Content-Type: " + sniffContentType(r.body) + "\r\n";
  if (!hasDate) out += "Date: " + httpDate() + "\r\n";
  if (bodyAllowed) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (closeAfter) out += "Connection: close\r\n";
  out += "\r\n";
  if (bodyAllowed && !head) out += r.body;
  return out;
}

// Half-closes, then reads and drops what the peer still sends for a short
// while, so that its unread data does not turn our close into a reset that
// could destroy the reply in flight.
void lingeringClose(Connection& conn) {
  ::shutdown(conn.fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char sink[16 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{conn.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t got = ::recv(conn.fd, sink, sizeof sink, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) break;
  }
}

bool isMalformedRequest(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void serveConnection(const std::shared_ptr<State>& st, const std::shared_ptr<Connection>& conn) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    http::read_header(conn->socket, buffer, parser, ec);
    if (ec) {
      if (isMalformedRequest(ec)) {
        static const std::string kBadRequest =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request";
        beast::error_code ignored;
        asio::write(conn->socket, asio::buffer(kBadRequest), ignored);
        lingeringClose(*conn);
      }
      break;
    }

    BeastRequest request(*conn, buffer, parser);
    Handler handler;
    bool refused = false;
    {
      std::lock_guard lock(st->mu);
      if (st->closed && !st->shuttingDown) break;
      conn->active = true;
      ++st->inFlight;
      if (st->peers.restricts()) {
        beast::error_code pec;
        auto peer = conn->socket.remote_endpoint(pec);
        if (pec || !st->peers.allows(peer.address().to_string())) {
          refused = true;
          std::string peerText = pec ? std::string("unknown") : peer.address().to_string();
          auto tell = st->refusedPeer;
          std::string path = request.path();
          handler = [tell, peerText, path](ServerRequest&) {
            if (tell) tell(peerText, path);
            auto r = ServerResponse::error(403, "forbidden");
            r.headers.emplace_back("Connection", "close");
            return r;
          };
        }
      }
      if (!refused) {
        auto it = st->routes.find(request.path());
        if (it != st->routes.end()) {
          handler = it->second;
        } else {
          handler = st->fallback;
        }
      }
    }

    ServerResponse response;
    bool closeAfter = !parser.keep_alive();
    if (handler) {
      try {
        response = handler(request);
      } catch (const std::exception&) {
        response = ServerResponse::error(500, "Internal Server Error");
        closeAfter = true;
      } catch (...) {
        response = ServerResponse::error(500, "Internal Server Error");
        closeAfter = true;
      }
    } else {
      response = ServerResponse::error(404, "404 page not found");
    }
    for (const auto& [name, value] : response.headers) {
      if (equalsIgnoreCase(name, "Connection") && equalsIgnoreCase(value, "close")) closeAfter = true;
    }
    if (!closeAfter && !request.finishBody()) closeAfter = true;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) closeAfter = true;
    }

    bool head = request.method() == "HEAD";
    std::string wire = renderResponse(response, head, closeAfter);
    asio::write(conn->socket, asio::buffer(wire), ec);

    {
      std::lock_guard lock(st->mu);
      conn->active = false;
      --st->inFlight;
    }
    st->cv.notify_all();

    if (ec) break;
    if (closeAfter) {
      lingeringClose(*conn);
      break;
    }
  }

  std::lock_guard lock(st->mu);
  st->connections.erase(conn);
  beast::error_code ignored;
  conn->socket.close(ignored);
  auto self = st->running.find(std::this_thread::get_id());
  if (self != st->running.end()) {
    st->finished.push_back(std::move(self->second));
    st->running.erase(self);
  }
  st->cv.notify_all();
}

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::interrupted || ec == asio::error::try_again;
}

void acceptNext(std::shared_ptr<State> st) {
  st->acceptor->async_accept([st](const beast::error_code& ec, tcp::socket socket) {
    if (ec) {
      {
        std::lock_guard lock(st->mu);
        if (st->closed || ec == asio::error::operation_aborted) return;
      }
      if (temporaryAcceptError(ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        acceptNext(st);
        return;
      }
      std::lock_guard lock(st->mu);
      st->acceptFailure = Error("accept tcp " + st->listenAddress + ": " + lowerCase(ec.message()));
      return;
    }
    setCloseOnExec(socket.native_handle());
    {
      std::lock_guard lock(st->mu);
      if (st->closed) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
      }
      auto conn = std::make_shared<Connection>(std::move(socket));
      try {
        std::thread t([st, conn] { serveConnection(st, conn); });
        auto id = t.get_id();
        st->running.emplace(id, std::move(t));
        st->connections.insert(conn);
      } catch (const std::exception&) {
        beast::error_code ignored;
        conn->socket.close(ignored);
      }
    }
    st->joinFinished();
    acceptNext(st);
  });
}

}  // namespace

ServerResponse ServerResponse::error(int status, std::string_view message) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

ServerResponse ServerResponse::json(std::string encoded) {
  ServerResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(encoded);
  r.body += '\n';
  return r;
}

struct HttpServer::Impl {
  std::shared_ptr<State> state = std::make_shared<State>();
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  auto st = impl_->state;
  close();
  {
    // Handlers may use objects that die with our owner: wait for every
    // connection thread (their sockets are shut, so only a running handler
    // keeps one alive), and for a serve() still returning on another thread.
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->running.empty() && !st->serving; });
  }
  st->joinFinished();
}

void HttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->routes[std::move(path)] = std::move(handler);
}

void HttpServer::fallback(Handler handler) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->fallback = std::move(handler);
}

void HttpServer::allowPeers(PeerFilter filter,
                            std::function<void(const std::string&, const std::string&)> refused) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->peers = std::move(filter);
  impl_->state->refusedPeer = std::move(refused);
}

Status HttpServer::listen(const std::string& address, uint16_t port) {
  auto st = impl_->state;
  std::string host = address.empty() ? "0.0.0.0" : address;
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string prefix = "listen tcp " + (address.empty() ? std::string() : shown) + ":" + std::to_string(port) + ": ";

  beast::error_code ec;
  auto ip = asio::ip::make_address(host == "localhost" ? std::string("127.0.0.1") : host, ec);
  if (ec) return fail(prefix + "lookup " + host + ": no such host");
  tcp::endpoint endpoint(ip, port);

  std::lock_guard lock(st->mu);
  if (st->acceptor) return fail(prefix + "already listening");
  if (st->closed) return fail("http: Server closed");
  tcp::acceptor acceptor(st->ioc);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(prefix + "socket: " + lowerCase(ec.message()));
  setCloseOnExec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(prefix + "setsockopt: " + lowerCase(ec.message()));
  if (acceptor.bind(endpoint, ec); ec) return fail(prefix + "bind: " + lowerCase(ec.message()));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail(prefix + "listen: " + lowerCase(ec.message()));
  }
  st->port = acceptor.local_endpoint(ec).port();
  st->listenAddress = shown + ":" + std::to_string(st->port);
  st->acceptor.emplace(std::move(acceptor));
  return ok();
}

uint16_t HttpServer::port() const {
  std::lock_guard lock(impl_->state->mu);
  return impl_->state->port;
}

Status HttpServer::serve() {
  auto st = impl_->state;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) return ok();
    if (!st->acceptor) return fail("http: serve called before listen");
    if (st->serveCalled) return fail("http: server already serving");
    st->serveCalled = true;
    st->serving = true;
    acceptNext(st);
  }
  st->ioc.run();
  std::optional<Error> failure;
  {
    std::lock_guard lock(st->mu);
    beast::error_code ignored;
    st->acceptor->close(ignored);
    st->serving = false;
    if (!st->closed) failure = st->acceptFailure;
  }
  st->cv.notify_all();
  st->joinFinished();
  if (failure) return fail(*failure);
  return ok();
}

Status HttpServer::listenAndServe(const std::string& address, uint16_t port) {
  if (auto s = listen(address, port); !s) return s;
  return serve();
}

void HttpServer::close() {
  auto st = impl_->state;
  std::lock_guard lock(st->mu);
  st->closed = true;
  st->stopAccepting(st);
  for (const auto& conn : st->connections) ::shutdown(conn->fd, SHUT_RDWR);
  st->cv.notify_all();
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) {
  auto st = impl_->state;
  auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(st->mu);
  st->closed = true;
  st->shuttingDown = true;
  st->stopAccepting(st);
  // Idle keep-alive connections go now; busy ones close after their reply.
  for (const auto& conn : st->connections) {
    if (!conn->active) ::shutdown(conn->fd, SHUT_RDWR);
  }
  st->cv.wait_until(lock, until, [&] { return st->inFlight == 0; });
  for (const auto& conn : st->connections) ::shutdown(conn->fd, SHUT_RDWR);
  st->cv.notify_all();
}

}  // namespace tolva
