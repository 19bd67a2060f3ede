// HttpServer on Boost.Asio/Beast, event-driven. One I/O thread runs every
// accept, read and write as asynchronous operations, so an idle or stalled
// client costs its buffers and nothing else. Deadlines are not timers: each
// connection notes when its current operation must have ended, and one sweep,
// a fraction of the head deadline apart, cancels what is late. Each complete
// request head is handed to a worker thread for as long as its handler runs
// (workers are reused, and started on demand, so slow handlers run side by
// side), unless its route answers it at once; the handler's body reads are
// carried out on the I/O thread, and its reply is written there too.
#include "support/http_server.h"
#include "support/http_request_parse.h"
#include "support/logger.h"
#include "support/text.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tolva {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

namespace {

// How much of a body that the handler left unread is still read and thrown
// away so that the connection can take the next request.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// How long a closing connection keeps reading what the peer still sends, so
// that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Head bytes a connection may buffer on its own; more comes from a budget
// shared by all connections, so that many large unfinished heads at once
// cannot take more memory than the budget.
constexpr std::size_t kHeadStep = 64 * 1024;
constexpr std::size_t kHeadBudget = 24u << 20;
constexpr int kIoThreads = 1;
// Workers kept waiting for the next request; more are started on demand and
// end once idle.
constexpr std::size_t kIdleWorkers = 8;
constexpr auto kWorkerIdleTime = std::chrono::seconds(5);
// Bodies up to this size are read before their handler runs.
constexpr std::size_t kPrefetchLimit = 64 * 1024;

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
    c = upper ? upperCase(c) : lowerCase(c);
    upper = c == '-';
  }
  return out;
}

std::string httpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Made once a second per thread: every reply carries it.
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == cachedAt) return cached;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  cachedAt = now;
  cached = buf;
  return cached;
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

bool isMalformedRequest(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}


std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Threads for handlers: one per request in flight, reused while work comes.
class Workers {
 public:
  ~Workers() { stop(); }

  // False when no thread could be found or started for the task.
  bool run(std::function<void()> task) {
    std::vector<std::thread> retired;
    bool started = true;
    {
      std::lock_guard lock(mu_);
      retired.swap(retired_);
      tasks_.push_back(std::move(task));
      if (tasks_.size() > idle_) {
        try {
          auto it = threads_.emplace(threads_.end());
          *it = std::thread([this, it] { loop(it); });
        } catch (const std::exception&) {
          threads_.pop_back();
          if (threads_.empty()) {
            tasks_.pop_back();
            started = false;
          }
        }
      } else {
        cv_.notify_one();
      }
    }
    for (auto& t : retired) t.join();
    return started;
  }

  void stop() {
    std::list<std::thread> all;
    std::vector<std::thread> retired;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      all.swap(threads_);
      retired.swap(retired_);
    }
    cv_.notify_all();
    for (auto& t : all) {
      if (t.joinable()) t.join();
    }
    for (auto& t : retired) t.join();
  }

 private:
  void loop(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lock, kWorkerIdleTime, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (stopping_ && tasks_.empty()) return;
      if (!woke) {
        if (idle_ >= kIdleWorkers) {
          // Idle for long with enough others waiting: end, to be joined by
          // whoever starts the next task.
          retired_.push_back(std::move(*self));
          threads_.erase(self);
          return;
        }
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

struct Route {
  Handler handler;
  std::size_t bodyLimit = kDefaultBodyLimit;
  QuickAnswer quick;
  AnswerCounter* counter = nullptr;
};

// Runs a handler; an exception is a 500 that closes the connection.
ServerResponse internalError() {
  ServerResponse response = ServerResponse::error(500, "Internal Server Error");
  response.headers.emplace_back("Connection", "close");
  return response;
}

ServerResponse callHandler(const Handler& handler, ServerRequest& request) {
  try {
    return handler(request);
  } catch (...) {
  }
  return internalError();
}

std::optional<ServerResponse> callQuick(const QuickAnswer& quick, ServerRequest& request, std::string_view body) {
  try {
    return quick(request, body);
  } catch (...) {
  }
  return internalError();
}

// How many descriptors to leave for everything but client connections: the
// owner's files and its own outgoing requests.
std::size_t defaultConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  auto limit = static_cast<std::size_t>(rl.rlim_cur);
  std::size_t reserve = std::max<std::size_t>(32, limit / 8);
  if (limit <= 2 * reserve) return std::max<std::size_t>(1, limit / 2);
  return limit - reserve;
}

struct Connection;

struct State {
  asio::io_context ioc{kIoThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::optional<Tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::optional<asio::steady_timer> sweepTimer;  // on the acceptor's strand
  bool sweeping = false;                         // acceptor's strand only
  std::string listenAddress;  // "127.0.0.1:8080", for messages
  int spareFd = -1;           // given up to accept-and-close when out of descriptors
  Workers workers;
  std::atomic<std::size_t> headBudget{kHeadBudget};

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Route> routes;
  Route fallback;
  std::function<AnswerCounter*(const std::string&)> counterFor;
  PeerFilter peers;
  std::function<void(const std::string&, const std::string&)> refusedPeer;
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds headDeadline = kDefaultHeadDeadline;
  std::size_t maxConnections = 0;
  std::list<std::weak_ptr<Connection>> connections;  // oldest first
  std::size_t openConnections = 0;
  int inFlight = 0;         // requests between head and written reply
  int handlersRunning = 0;  // handlers on worker threads
  bool closed = false;        // close() or shutdown() was called
  bool shuttingDown = false;  // shutdown(): finish requests, then close
  bool serving = false;       // serve() has not returned
  bool serveCalled = false;
  uint16_t port = 0;
  std::optional<Error> acceptFailure;

  // At most one line a second: a flood of bad clients must not become a
  // flood of log lines (nor block an I/O thread on a slow log).
  void say(const std::string& line) {
    std::function<void(const std::string&)> to;
    std::size_t skipped = 0;
    {
      std::lock_guard lock(mu);
      auto now = std::chrono::steady_clock::now();
      if (!log) return;
      if (now - lastSaid < std::chrono::seconds(1)) {
        ++unsaid;
        return;
      }
      lastSaid = now;
      skipped = unsaid;
      unsaid = 0;
      to = log;
    }
    to(skipped ? line + " (and " + std::to_string(skipped) + " similar line(s) left out)" : line);
  }
  std::chrono::steady_clock::time_point lastSaid{};
  std::size_t unsaid = 0;
  // Counts change with every request; only close(), shutdown() and the
  // destructor wait for them, all after setting `closed`. Waking the thread in
  // serve() for each request would cost two context switches a request.
  void wakeClosers() {  // mu held
    if (closed) cv.notify_all();
  }
  std::vector<std::shared_ptr<Connection>> liveConnections();  // mu held
  void stopAccepting();                                         // mu held
  void acceptNext();
  void onAcceptReady(const beast::error_code& ec);
  bool onAcceptError(const beast::error_code& ec);
  void adopt(int fd, const Tcp::endpoint& from);
  void startSweeping();
  void sweep();
};

class BeastRequest;

enum class BodyFailure { kNone, kTransport, kMalformed, kTooLarge };

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(State& st, Tcp::socket s, std::string peer)
      : st(st), socket(std::move(s)), buffer(kHeadStep), peer(std::move(peer)) {}
  ~Connection() {
    if (granted) st.headBudget += granted;
    std::lock_guard lock(st.mu);
    st.connections.erase(self);
    --st.openConnections;
    st.wakeClosers();
  }

  State& st;
  Tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  std::list<std::weak_ptr<Connection>>::iterator self;  // in st.connections, under st.mu
  std::string peer;
  std::size_t granted = 0;  // head bytes drawn from the shared budget
  std::atomic<bool> waitingForHead{false};
  bool handling = false;    // a request is in flight; strand only
  bool closeAfter = false;  // strand only
  bool shut = false;        // strand only
  std::vector<char> scratch;

  auto executor() { return socket.get_executor(); }

  // When the operation under way must have ended, in steady-clock ticks (0:
  // no deadline). Set and cleared on the strand, read by the sweep.
  std::atomic<std::chrono::steady_clock::rep> deadline{0};
  bool timedOut = false;  // the sweep cancelled an operation; strand only

  void expiresAfter(std::chrono::steady_clock::duration d) {
    deadline = (std::chrono::steady_clock::now() + d).time_since_epoch().count();
  }
  void expiresNever() { deadline = 0; }
  // An operation the sweep cancelled reports a time-out.
  beast::error_code orTimeout(beast::error_code ec) const {
    return ec && timedOut ? beast::error_code(beast::error::timeout) : ec;
  }
  // On the strand, after the sweep found the deadline passed: the deadline is
  // looked at again, as the operation may have ended meanwhile.
  void onSweep() {
    auto due = deadline.load();
    if (shut || due == 0 || due > std::chrono::steady_clock::now().time_since_epoch().count()) return;
    deadline = 0;
    timedOut = true;
    socket.cancel(ignored);
  }

  void start() { nextRequest(); }

  void nextRequest() {
    parser.emplace();
    configureRequestParser(*parser);
    buffer.max_size(std::max(kHeadStep, buffer.size()));
    waitingForHead = true;
    expiresAfter(st.headDeadline);
    readHead();
  }

  void readHead() {
    http::async_read_header(socket, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onHead(self->orTimeout(ec));
    });
  }

  void onHead(beast::error_code ec) {
    if (shut) return;
    if (ec == http::error::buffer_overflow && !parser->is_header_done()) {
      // Larger heads draw on the shared budget; a head that finds it spent is
      // refused rather than waited for.
      if (buffer.max_size() < kRequestHeaderLimit + kHeadStep) {
        std::size_t left = st.headBudget.load();
        while (left >= kHeadStep && !st.headBudget.compare_exchange_weak(left, left - kHeadStep)) {
        }
        if (left >= kHeadStep) {
          granted += kHeadStep;
          buffer.max_size(buffer.max_size() + kHeadStep);
          readHead();
          return;
        }
        st.say("http: refused a large request head from " + peer + ": too many large heads at once");
        replyAndClose(ServerResponse::error(431, "request header fields too large"));
        return;
      }
      ec = http::error::header_limit;
    }
    if (ec) {
      waitingForHead = false;
      if (ec == beast::error::timeout) {
        if (buffer.size() > 0) {
          st.say("http: closed connection from " + peer + ": no complete request head within " +
                 durationText(st.headDeadline));
        }
        closeNow();
        return;
      }
      if (isMalformedRequest(ec)) {
        static const std::string kBadRequest =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request";
        writeThenClose(std::make_shared<std::string>(kBadRequest));
        return;
      }
      closeNow();
      return;
    }
    waitingForHead = false;
    expiresNever();
    if (granted) {
      st.headBudget += granted;
      granted = 0;
    }
    buffer.max_size(std::max(kBodyBufferLimit, buffer.size()));
    if (buffer.capacity() > 2 * kHeadStep) buffer.shrink_to_fit();
    dispatchRequest();
  }

  void dispatchRequest();
  void prefetchBody(std::shared_ptr<BeastRequest> request, Handler handler, std::size_t limit);
  void runHandler(std::shared_ptr<BeastRequest> request, Handler handler, beast::error_code readError);
  std::string prefetched;  // strand only
  QuickAnswer quick;       // the current request's route's; strand only
  void finishRequest(std::shared_ptr<BeastRequest> request, ServerResponse response);
  void writeReply(std::shared_ptr<BeastRequest> request, const ServerResponse& response);

  // Reads the next piece of the body into [into, into+size); strand only.
  template <class Done>
  void readBodySome(char* into, std::size_t size, Done done) {
    if (shut) {
      done(beast::error_code(asio::error::operation_aborted), 0);
      return;
    }
    auto& body = parser->get().body();
    body.data = into;
    body.size = size;
    expiresAfter(st.headDeadline);
    http::async_read(socket, buffer, *parser,
                     [self = shared_from_this(), size, done = std::move(done)](beast::error_code ec, std::size_t) mutable {
                       self->expiresNever();
                       ec = self->orTimeout(ec);
                       if (ec == http::error::need_buffer) ec = {};
                       done(ec, size - self->parser->get().body().size);
                     });
  }

  // Reads and drops what is left of a modest body, then goes on with `next`
  // (true: the connection can take another request).
  template <class Next>
  void drainBody(std::uint64_t drained, Next next) {
    if (parser->is_done()) {
      next(true);
      return;
    }
    if (drained > kDrainLimit) {
      next(false);
      return;
    }
    if (scratch.size() < 16 * 1024) scratch.resize(16 * 1024);
    readBodySome(scratch.data(), scratch.size(),
                 [self = shared_from_this(), drained, next = std::move(next)](beast::error_code ec, std::size_t got) mutable {
                   if (ec) {
                     next(false);
                     return;
                   }
                   self->drainBody(drained + got, std::move(next));
                 });
  }

  void replyAndClose(const ServerResponse& response) {
    waitingForHead = false;
    writeThenClose(std::make_shared<std::string>(renderWire(response)));
  }

  static std::string renderWire(const ServerResponse& response) { return renderResponse(response, false, true); }

  void writeThenClose(std::shared_ptr<std::string> wire) {
    expiresAfter(kLingerTime * 4);
    asio::async_write(socket, asio::buffer(*wire),
                      [self = shared_from_this(), wire](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->closeNow();
                        } else {
                          self->lingeringClose();
                        }
                      });
  }

  // Half-closes, then reads and drops what the peer still sends for a short
  // while, so that its unread data does not turn our close into a reset that
  // could destroy the reply in flight.
  void lingeringClose() {
    if (shut) return;
    socket.shutdown(Tcp::socket::shutdown_send, ignored);
    expiresAfter(kLingerTime);
    if (scratch.size() < 16 * 1024) scratch.resize(16 * 1024);
    lingerRead();
  }

  void lingerRead() {
    socket.async_read_some(asio::buffer(scratch), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closeNow();
      } else {
        self->lingerRead();
      }
    });
  }

  // Cuts the connection; strand only.
  void closeNow() {
    if (shut) return;
    shut = true;
    waitingForHead = false;
    expiresNever();
    socket.close(ignored);
  }

  // From another thread: close if no request is in flight (graceful stop),
  // or in any case (`always`).
  void stopFromOutside(bool always) {
    asio::post(executor(), [self = shared_from_this(), always] {
      if (always || !self->handling) {
        self->closeNow();
      } else {
        self->closeAfter = true;
      }
    });
  }

  beast::error_code ignored;
};

class BeastRequest : public ServerRequest {
 public:
  BeastRequest(std::shared_ptr<Connection> conn, std::size_t routeLimit)
      : conn_(std::move(conn)), routeLimit_(routeLimit) {
    const auto& msg = conn_->parser->get();
    auto m = msg.method_string();
    method_.assign(m.data(), m.size());
    auto t = msg.target();
    target_.assign(t.data(), t.size());
    path_ = pathOf(target_);
    auto expect = msg[http::field::expect];
    expectsContinue_ = msg.version() >= 11 && equalsIgnoreCase(std::string_view(expect.data(), expect.size()),
                                                              "100-continue");
    keepAlive_ = conn_->parser->keep_alive();
    announced_ = conn_->parser->content_length();
    bodyDone_ = conn_->parser->is_done();
    for (const auto& field : msg) {
      auto name = field.name_string();
      auto value = field.value();
      headers_.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
  }

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }

  std::string header(std::string_view name) const override {
    for (const auto& [n, v] : headers_) {
      if (equalsIgnoreCase(n, name)) return v;
    }
    return {};
  }

  HeaderList headers() const override { return headers_; }

  Result<std::string> readBody(std::size_t limit) override { return read(limit, false); }
  Result<std::string> readAvailableBody(std::size_t limit) override { return read(limit, true); }

  void setRouteLimit(std::size_t limit) { routeLimit_ = limit; }
  AnswerCounter* counter = nullptr;  // its route's, if replies are counted
  // What was read before the handler ran, how that read ended, and whether
  // the body is complete.
  void setPrefetched(std::string bytes, beast::error_code ec, bool done) {
    prefetched_ = std::move(bytes);
    prefetchError_ = ec;
    bodyDone_ = done;
  }
  bool keepAlive() const { return keepAlive_; }
  bool expectsContinue() const { return expectsContinue_; }
  // The whole body was read ahead (or there is none) and not yet asked for.
  bool bodyInMemory() const { return bodyDone_ && !bodyRequested_; }
  std::string_view prefetchedBody() const { return prefetched_; }
  bool continueSent() const { return continueSent_; }
  BodyFailure failure() const { return failure_; }

 private:
  Result<std::string> read(std::size_t limit, bool lenient) {
    if (bodyRequested_) return fail("request body already read");
    bodyRequested_ = true;
    std::string out;
    if (bodyDone_ && prefetched_.empty()) return out;
    // A body announced longer than the route allows is refused unread.
    if (limit > routeLimit_ && announced_ && *announced_ > routeLimit_) return tooLarge();
    // Past the route's limit, one more byte tells a body that is too long.
    std::size_t cap = limit > routeLimit_ ? routeLimit_ + 1 : limit;
    out.assign(prefetched_, 0, std::min(cap, prefetched_.size()));
    bool more = prefetched_.size() > out.size();  // read ahead and left over: dropped
    prefetched_.clear();
    beast::error_code ec = prefetchError_;
    if (!ec && !bodyDone_ && !more && out.size() < cap) {
      if (!sendContinue()) {
        failure_ = BodyFailure::kTransport;
        if (lenient) return out;
        return fail("writing 100 Continue: connection closed");
      }
      char chunk[16 * 1024];
      while (out.size() < cap) {
        std::size_t want = std::min(sizeof chunk, cap - out.size());
        auto piece = readSome(chunk, want);
        out.append(chunk, piece.got);
        ec = piece.ec;
        if (ec || piece.done) break;
      }
    }
    if (ec && out.size() < cap) {
      if (ec == http::error::buffer_overflow) return tooLarge();
      failure_ = isMalformedRequest(ec) ? BodyFailure::kMalformed : BodyFailure::kTransport;
      if (lenient) return out;
      if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof) {
        return fail("unexpected EOF");
      }
      return fail(ec.message());
    }
    if (out.size() > routeLimit_) return tooLarge();
    return out;
  }

  Result<std::string> tooLarge() {
    failure_ = BodyFailure::kTooLarge;
    return fail("request body too large");
  }

  struct Piece {
    beast::error_code ec;
    std::size_t got = 0;
    bool done = false;
  };

  Piece readSome(char* into, std::size_t size) {
    std::promise<Piece> result;
    auto future = result.get_future();
    asio::post(conn_->executor(), [&] {
      conn_->readBodySome(into, size, [&](beast::error_code ec, std::size_t got) {
        result.set_value(Piece{ec, got, !ec && conn_->parser->is_done()});
      });
    });
    return future.get();
  }

  bool sendContinue() {
    if (!expectsContinue_ || continueSent_) return true;
    continueSent_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::promise<bool> result;
    auto future = result.get_future();
    asio::post(conn_->executor(), [&] {
      if (conn_->shut) {
        result.set_value(false);
        return;
      }
      asio::async_write(conn_->socket, asio::buffer(kContinue),
                        [&](beast::error_code ec, std::size_t) { result.set_value(!ec); });
    });
    return future.get();
  }

  std::shared_ptr<Connection> conn_;
  std::size_t routeLimit_;
  boost::optional<std::uint64_t> announced_;
  std::string prefetched_;
  beast::error_code prefetchError_;
  bool bodyDone_ = false;
  std::string method_, target_, path_;
  HeaderList headers_;
  bool keepAlive_ = false;
  bool expectsContinue_ = false;
  bool continueSent_ = false;
  bool bodyRequested_ = false;
  BodyFailure failure_ = BodyFailure::kNone;
};

void Connection::dispatchRequest() {
  quick = nullptr;
  auto request = std::make_shared<BeastRequest>(shared_from_this(), kDefaultBodyLimit);
  Handler handler;
  std::size_t bodyLimit = kDefaultBodyLimit;
  bool refused = false;
  std::function<void(const std::string&, const std::string&)> tell;
  {
    std::lock_guard lock(st.mu);
    if (st.closed) {
      // Stopping: a request whose head arrives now is refused before it is
      // handled; the client sees the connection close without a reply.
      closeNow();
      return;
    }
    auto it = st.routes.find(request->path());
    const Route& route = it != st.routes.end() ? it->second : st.fallback;
    request->counter = route.counter;
    if (st.peers.restricts() && (peer.empty() || !st.peers.allows(peer))) {
      refused = true;
      tell = st.refusedPeer;
    } else {
      handler = route.handler;
      bodyLimit = route.bodyLimit;
      quick = route.quick;
    }
    ++st.inFlight;
  }
  handling = true;
  if (refused) {
    if (tell) tell(peer.empty() ? std::string("unknown") : peer, request->path());
    auto r = ServerResponse::error(403, "forbidden");
    r.headers.emplace_back("Connection", "close");
    finishRequest(request, std::move(r));
    return;
  }
  if (!handler) {
    finishRequest(request, ServerResponse::error(404, "404 page not found"));
    return;
  }
  request->setRouteLimit(bodyLimit);
  // A small body is read here, before the handler runs, so that the handler
  // finds it in memory; larger bodies, and those a client waits to be asked
  // for (100-continue), are read as the handler asks.
  prefetched.clear();
  // A body announced over the route's limit is not waited for: the handler
  // may refuse it unread.
  auto announced = parser->content_length();
  bool overLimit = announced && *announced > bodyLimit;
  if (!parser->is_done() && !request->expectsContinue() && bodyLimit > 0 && !overLimit) {
    prefetchBody(std::move(request), std::move(handler), std::min(bodyLimit, kPrefetchLimit));
    return;
  }
  runHandler(std::move(request), std::move(handler), {});
}

void Connection::prefetchBody(std::shared_ptr<BeastRequest> request, Handler handler, std::size_t limit) {
  if (scratch.size() < 16 * 1024) scratch.resize(16 * 1024);
  std::size_t want = std::min(scratch.size(), limit - prefetched.size());
  readBodySome(scratch.data(), want,
               [self = shared_from_this(), request = std::move(request), handler = std::move(handler), limit](
                   beast::error_code ec, std::size_t got) mutable {
                 self->prefetched.append(self->scratch.data(), got);
                 if (!ec && !self->parser->is_done() && self->prefetched.size() < limit) {
                   self->prefetchBody(std::move(request), std::move(handler), limit);
                   return;
                 }
                 self->runHandler(std::move(request), std::move(handler), ec);
               });
}

void Connection::runHandler(std::shared_ptr<BeastRequest> request, Handler handler, beast::error_code readError) {
  if (shut) {
    // Cut while its body was read: nobody waits for a reply.
    finishRequest(request, ServerResponse::empty());
    return;
  }
  request->setPrefetched(std::move(prefetched), readError, parser->is_done());
  prefetched.clear();
  QuickAnswer answerAtOnce = std::move(quick);
  quick = nullptr;
  if (answerAtOnce && !readError && request->bodyInMemory()) {
    if (auto response = callQuick(answerAtOnce, *request, request->prefetchedBody())) {
      finishRequest(request, std::move(*response));
      return;
    }
  }
  {
    std::lock_guard lock(st.mu);
    ++st.handlersRunning;
  }
  bool started = st.workers.run([self = shared_from_this(), request, handler = std::move(handler)] {
    ServerResponse response = callHandler(handler, *request);
    asio::post(self->executor(), [self, request, response = std::move(response)]() mutable {
      self->finishRequest(request, std::move(response));
    });
    std::lock_guard lock(self->st.mu);
    --self->st.handlersRunning;
    self->st.wakeClosers();
  });
  if (!started) {
    {
      std::lock_guard lock(st.mu);
      --st.handlersRunning;
    }
    st.say("http: no thread for a request from " + peer);
    auto r = ServerResponse::error(503, "service unavailable");
    r.headers.emplace_back("Connection", "close");
    finishRequest(request, std::move(r));
  }
}

// After the handler, on the strand: readies the connection for the next
// request, then writes the reply.
void Connection::finishRequest(std::shared_ptr<BeastRequest> request, ServerResponse response) {
  if (request->failure() == BodyFailure::kTooLarge) {
    response = ServerResponse::error(413, "request body too large");
    closeAfter = true;
  }
  if (request->counter) request->counter->answered(response.status);
  if (!request->keepAlive()) closeAfter = true;
  for (const auto& [name, value] : response.headers) {
    if (equalsIgnoreCase(name, "Connection") && equalsIgnoreCase(value, "close")) closeAfter = true;
  }
  if (shut) {
    writeReply(request, response);
    return;
  }
  if (!closeAfter) {
    bool ready = request->failure() == BodyFailure::kNone && !(request->expectsContinue() && !request->continueSent() && !parser->is_done());
    if (auto left = parser->content_length_remaining(); left && *left > kDrainLimit) ready = false;
    if (!ready) {
      closeAfter = true;
    } else if (!parser->is_done()) {
      drainBody(0, [self = shared_from_this(), request, response = std::move(response)](bool ok) mutable {
        if (!ok) self->closeAfter = true;
        self->writeReply(request, response);
      });
      return;
    }
  }
  writeReply(request, response);
}

void Connection::writeReply(std::shared_ptr<BeastRequest> request, const ServerResponse& response) {
  auto done = [this] {
    handling = false;
    std::lock_guard lock(st.mu);
    --st.inFlight;
    st.wakeClosers();
  };
  if (shut) {
    done();
    return;
  }
  {
    std::lock_guard lock(st.mu);
    if (st.closed) closeAfter = true;
  }
  bool head = request->method() == "HEAD";
  auto wire = std::make_shared<std::string>(renderResponse(response, head, closeAfter));
  expiresAfter(st.headDeadline);
  asio::async_write(socket, asio::buffer(*wire),
                    [self = shared_from_this(), wire, done](beast::error_code ec, std::size_t) {
                      self->expiresNever();
                      done();
                      if (self->shut) return;
                      if (ec) {
                        self->closeNow();
                      } else if (self->closeAfter && self->buffer.size() == 0 && self->parser->is_done()) {
                        // The whole request was read and nothing follows it:
                        // there is no unread data to turn the close into a
                        // reset, so no need to linger.
                        self->closeNow();
                      } else if (self->closeAfter) {
                        self->lingeringClose();
                      } else {
                        self->nextRequest();
                      }
                    });
}

// Callers release what this returns only after letting go of mu: the last
// reference to a connection takes mu in its destructor.
std::vector<std::shared_ptr<Connection>> State::liveConnections() {
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& weak : connections) {
    if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

void State::stopAccepting() {
  if (!acceptor) return;
  beast::error_code ignored;
  acceptor->close(ignored);
  if (acceptRetry) acceptRetry->cancel();
  if (sweepTimer) sweepTimer->cancel();
}

// Accepting takes every connection that is waiting, each with one system
// call that also makes it non-blocking and close-on-exec, before waiting again.
constexpr int kAcceptBatch = 64;

int acceptConnection(int listener, sockaddr_storage& from, socklen_t& fromLen) {
  fromLen = sizeof from;
  auto* addr = reinterpret_cast<sockaddr*>(&from);
#if defined(__linux__)
  return ::accept4(listener, addr, &fromLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
  int fd = ::accept(listener, addr, &fromLen);
  if (fd >= 0) {
    setCloseOnExec(fd);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return fd;
#endif
}

void State::acceptNext() {
  acceptor->async_wait(Tcp::acceptor::wait_read, [this](const beast::error_code& ec) { onAcceptReady(ec); });
}

void State::onAcceptReady(const beast::error_code& ec) {
  {
    std::lock_guard lock(mu);
    if (closed || ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
  }
  if (ec) {
    if (onAcceptError(ec)) acceptNext();
    return;
  }
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage from{};
    socklen_t fromLen = 0;
    int fd = acceptConnection(acceptor->native_handle(), from, fromLen);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (onAcceptError(beast::error_code(err, boost::system::system_category()))) break;
      return;
    }
    Tcp::endpoint peer;
    if (fromLen <= peer.capacity()) {
      std::memcpy(peer.data(), &from, fromLen);
      peer.resize(fromLen);
    }
    adopt(fd, peer);
    std::lock_guard lock(mu);
    if (closed) return;
  }
  acceptNext();
}

// True when accepting goes on at once; otherwise it resumes later (after a
// pause, for a shortage) or never (a failure ends serve()).
bool State::onAcceptError(const beast::error_code& ec) {
  if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
    // Out of descriptors: give up the spare one to take the waiting
    // connection and close it at once, rather than leave it hanging.
    bool cleared = false;
    if (spareFd >= 0) {
      ::close(spareFd);
      int fd = ::accept(acceptor->native_handle(), nullptr, nullptr);
      if (fd >= 0) {
        ::close(fd);
        cleared = true;
      }
      spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    say("http: out of file descriptors; a new connection was closed at once");
    if (cleared) return true;
  }
  if (temporaryAcceptError(ec)) {
    acceptRetry->expires_after(std::chrono::milliseconds(50));
    acceptRetry->async_wait([this](const beast::error_code& wec) {
      if (wec) return;
      std::lock_guard lock(mu);
      if (!closed && acceptor && acceptor->is_open()) acceptNext();
    });
    return false;
  }
  std::lock_guard lock(mu);
  acceptFailure = Error("accept tcp " + listenAddress + ": " + lowerCase(ec.message()));
  cv.notify_all();
  return false;
}

void State::adopt(int fd, const Tcp::endpoint& from) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  // With a single I/O thread a connection's handlers never overlap, and a
  // strand would only add its own queue to every step.
  Tcp::socket socket(kIoThreads == 1 ? asio::any_io_executor(ioc.get_executor())
                                     : asio::any_io_executor(asio::make_strand(ioc)));
  beast::error_code ec;
  socket.assign(from.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    say("http: cannot take a new connection: " + ec.message());
    return;
  }
  std::string peer = from.address().is_unspecified() ? std::string() : from.address().to_string();
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Connection> evicted;
  std::vector<std::shared_ptr<Connection>> looked;  // released after mu, see liveConnections
  {
    std::lock_guard lock(mu);
    // Checked together with the insertion, so that close() either sees this
    // connection or it is never opened.
    if (closed) {
      socket.close(ec);
      return;
    }
    if (openConnections >= maxConnections) {
      for (const auto& weak : connections) {
        looked.push_back(weak.lock());
        // Taken out of the running at once: several connections may be
        // accepted in a row before the first eviction has closed anything.
        bool expected = true;
        if (looked.back() && looked.back()->waitingForHead.compare_exchange_strong(expected, false)) {
          evicted = looked.back();
          break;
        }
      }
    }
    if (openConnections < maxConnections || evicted) {
      conn = std::make_shared<Connection>(*this, std::move(socket), std::move(peer));
      ++openConnections;
      conn->self = connections.insert(connections.end(), conn);
    }
  }
  if (evicted) evicted->stopFromOutside(true);
  if (conn) {
    startSweeping();
    asio::post(conn->executor(), [conn] { conn->start(); });
  } else {
    socket.close(ec);
    say("http: too many open connections; a new connection was closed at once");
  }
}

// The sweep runs on the acceptor's strand while connections are open.
void State::startSweeping() {
  if (sweeping || !sweepTimer) return;
  sweeping = true;
  auto period = std::clamp<std::chrono::steady_clock::duration>(headDeadline / 8, std::chrono::milliseconds(10),
                                                                std::chrono::seconds(1));
  sweepTimer->expires_after(period);
  sweepTimer->async_wait([this](const beast::error_code& ec) {
    sweeping = false;
    if (!ec) sweep();
  });
}

void State::sweep() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::vector<std::shared_ptr<Connection>> late;
  bool open = false;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    open = openConnections > 0;
    for (const auto& weak : connections) {
      auto conn = weak.lock();
      if (!conn) continue;
      auto due = conn->deadline.load();
      if (due != 0 && due <= now) late.push_back(std::move(conn));
    }
  }
  for (const auto& conn : late) asio::post(conn->executor(), [conn] { conn->onSweep(); });
  late.clear();  // each may hold the last reference, which takes mu
  if (open) startSweeping();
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
  State state;
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  State& st = impl_->state;
  close();
  {
    // Handlers may use objects that die with our owner: wait for every
    // handler still running (its connection is cut, so its reply goes
    // nowhere), and for a serve() still returning on another thread.
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [&] { return st.handlersRunning == 0 && !st.serving; });
  }
  // Every socket is closed: the I/O threads end once what is pending has run.
  st.work.reset();
  for (auto& t : st.ioThreads) t.join();
  st.workers.stop();
  if (st.spareFd >= 0) ::close(st.spareFd);
}

QuickAnswer alwaysAtOnce(Handler handler) {
  return [handler = std::move(handler)](ServerRequest& request, std::string_view) -> std::optional<ServerResponse> {
    return handler(request);
  };
}

void HttpServer::route(std::string path, Handler handler, std::size_t bodyLimit, QuickAnswer quick) {
  std::lock_guard lock(impl_->state.mu);
  AnswerCounter* counter = impl_->state.counterFor ? impl_->state.counterFor(path) : nullptr;
  impl_->state.routes[std::move(path)] = Route{std::move(handler), bodyLimit, std::move(quick), counter};
}

void HttpServer::fallback(Handler handler, std::size_t bodyLimit) {
  std::lock_guard lock(impl_->state.mu);
  AnswerCounter* counter = impl_->state.fallback.counter;
  impl_->state.fallback = Route{std::move(handler), bodyLimit, {}, counter};
}

void HttpServer::countAnswers(std::function<AnswerCounter*(const std::string& path)> counterFor) {
  std::lock_guard lock(impl_->state.mu);
  State& st = impl_->state;
  st.counterFor = std::move(counterFor);
  for (auto& [path, route] : st.routes) route.counter = st.counterFor ? st.counterFor(path) : nullptr;
  st.fallback.counter = st.counterFor ? st.counterFor("") : nullptr;
}

void HttpServer::allowPeers(PeerFilter filter,
                            std::function<void(const std::string&, const std::string&)> refused) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.peers = std::move(filter);
  impl_->state.refusedPeer = std::move(refused);
}

void HttpServer::setHeadDeadline(std::chrono::milliseconds deadline) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.headDeadline = deadline;
}

void HttpServer::setMaxConnections(std::size_t limit) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.maxConnections = limit;
}

void HttpServer::logTo(std::function<void(const std::string&)> log) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.log = std::move(log);
}

Status HttpServer::listen(const std::string& address, uint16_t port) {
  State& st = impl_->state;
  std::string host = address.empty() ? "0.0.0.0" : address;
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string prefix = "listen tcp " + (address.empty() ? std::string() : shown) + ":" + std::to_string(port) + ": ";

  beast::error_code ec;
  auto ip = asio::ip::make_address(host == "localhost" ? std::string("127.0.0.1") : host, ec);
  if (ec) return fail(prefix + "lookup " + host + ": no such host");
  Tcp::endpoint endpoint(ip, port);

  std::lock_guard lock(st.mu);
  if (st.acceptor) return fail(prefix + "already listening");
  if (st.closed) return fail("http: Server closed");
  // The acceptor has a strand of its own: accepting, the retry timer and
  // closing all run there.
  Tcp::acceptor acceptor(asio::make_strand(st.ioc));
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(prefix + "socket: " + lowerCase(ec.message()));
  setCloseOnExec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(prefix + "setsockopt: " + lowerCase(ec.message()));
  // Accepted connections inherit this: replies go out without delay.
  acceptor.set_option(Tcp::no_delay(true), ec);
  ec = {};
  if (acceptor.bind(endpoint, ec); ec) return fail(prefix + "bind: " + lowerCase(ec.message()));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail(prefix + "listen: " + lowerCase(ec.message()));
  }
  acceptor.non_blocking(true, ec);
  if (ec) return fail(prefix + "listen: " + lowerCase(ec.message()));
  st.port = acceptor.local_endpoint(ec).port();
  st.listenAddress = shown + ":" + std::to_string(st.port);
  st.acceptor.emplace(std::move(acceptor));
  return ok();
}

uint16_t HttpServer::port() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.port;
}

Status HttpServer::serve() {
  State& st = impl_->state;
  std::unique_lock lock(st.mu);
  if (st.closed) return ok();
  if (!st.acceptor) return fail("http: serve called before listen");
  if (st.serveCalled) return fail("http: server already serving");
  st.serveCalled = true;
  st.serving = true;
  if (st.maxConnections == 0) st.maxConnections = defaultConnectionCap();
  if (st.spareFd < 0) st.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  st.acceptRetry.emplace(st.acceptor->get_executor());
  st.sweepTimer.emplace(st.acceptor->get_executor());
  st.work.emplace(st.ioc.get_executor());
  st.acceptNext();
  try {
    for (int i = 0; i < kIoThreads; ++i) {
      st.ioThreads.emplace_back([&st] {
        // The lines logged while one round of ready events is handled go out
        // together, before the thread waits for more.
        LogBatch batch;
        while (st.ioc.run_one() > 0) {
          st.ioc.poll();
          batch.flush();
        }
      });
    }
  } catch (const std::exception&) {
    if (st.ioThreads.empty()) {
      st.serving = false;
      st.work.reset();
      return fail("http: cannot start I/O threads");
    }
  }
  st.cv.wait(lock, [&] { return st.closed || st.acceptFailure; });
  std::optional<Error> failure = st.closed ? std::nullopt : st.acceptFailure;
  if (failure) {
    // Serving ended on its own: behave as close().
    lock.unlock();
    close();
    lock.lock();
  }
  st.serving = false;
  st.cv.notify_all();
  if (failure) return fail(*failure);
  return ok();
}

Status HttpServer::listenAndServe(const std::string& address, uint16_t port) {
  if (auto s = listen(address, port); !s) return s;
  return serve();
}

namespace {

// Runs `f` on the acceptor's strand and waits for it, or runs it here when
// the I/O threads do not run.
void onAcceptorStrand(State& st, bool running, const std::function<void()>& f) {
  if (!running || !st.acceptor) {
    f();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  asio::post(st.acceptor->get_executor(), [&] {
    f();
    done.set_value();
  });
  future.wait();
}

}  // namespace

void HttpServer::close() {
  State& st = impl_->state;
  std::vector<std::shared_ptr<Connection>> open;
  bool running;
  {
    std::lock_guard lock(st.mu);
    st.closed = true;
    open = st.liveConnections();
    running = !st.ioThreads.empty();
  }
  // The listening socket is closed before this returns.
  onAcceptorStrand(st, running, [&] { st.stopAccepting(); });
  for (const auto& conn : open) conn->stopFromOutside(true);
  st.cv.notify_all();
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) {
  State& st = impl_->state;
  auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<Connection>> open;
  bool running;
  {
    std::lock_guard lock(st.mu);
    st.closed = true;
    st.shuttingDown = true;
    open = st.liveConnections();
    running = !st.ioThreads.empty();
  }
  onAcceptorStrand(st, running, [&] { st.stopAccepting(); });
  // Idle connections go now; busy ones close after their reply.
  for (const auto& conn : open) conn->stopFromOutside(false);
  open.clear();
  st.cv.notify_all();
  std::unique_lock lock(st.mu);
  st.cv.wait_until(lock, until, [&] { return st.inFlight == 0; });
  open = st.liveConnections();
  lock.unlock();
  for (const auto& conn : open) conn->stopFromOutside(true);
}

}  // namespace tolva
