// HttpServer on Boost.Asio/Beast, event-driven. One I/O thread runs every
// accept, read and write as asynchronous operations, so an idle or stalled
// client costs its buffers and nothing else (connection.cpp, acceptor.cpp,
// deadline_sweep.cpp). Each complete request head is handed to a worker
// thread for as long as its handler runs (worker_pool.cpp), unless its route
// answers it at once; the handler's body reads are carried out on the I/O
// thread (body_bridge.cpp), and its reply is written there too.
#include "support/http/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <exception>
#include <future>

#include "support/http/connection.h"
#include "support/http/shared_state.h"
#include "support/logger.h"
#include "support/text.h"

namespace tolva {

using namespace http_internal;

struct HttpServer::Impl {
  SharedServerState state;
};

HttpServer::HttpServer(std::vector<Route> table) : impl_(std::make_unique<Impl>()) { routes(std::move(table)); }

HttpServer::~HttpServer() {
  SharedServerState& st = impl_->state;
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
  if (st.ioThread.joinable()) st.ioThread.join();
  st.workers.stop();
  if (st.spareFd >= 0) ::close(st.spareFd);
}

void HttpServer::route(Route route) {
  std::lock_guard lock(impl_->state.mu);
  std::string path = route.path;
  route.counter = impl_->state.counterFor ? impl_->state.counterFor(path) : nullptr;
  impl_->state.routes[std::move(path)] = std::move(route);
}

void HttpServer::routes(std::vector<Route> table) {
  for (Route& r : table) route(std::move(r));
}

void HttpServer::fallback(Handler handler, std::size_t bodyLimit) {
  std::lock_guard lock(impl_->state.mu);
  AnswerCounter* counter = impl_->state.fallback.counter;
  impl_->state.fallback = Route{.bodyLimit = bodyLimit, .handler = std::move(handler), .counter = counter};
}

void HttpServer::countAnswers(std::function<AnswerCounter*(const std::string& path)> counterFor) {
  std::lock_guard lock(impl_->state.mu);
  SharedServerState& st = impl_->state;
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

void HttpServer::guardDoor(DoorCheck check,
                           std::function<void(const std::string&, const std::string&, const std::string&)> refused) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.door = check ? std::make_shared<const DoorCheck>(std::move(check)) : nullptr;
  impl_->state.refusedAtDoor = std::move(refused);
}

void HttpServer::setHeadDeadline(std::chrono::milliseconds deadline) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.headDeadline = deadline;
}

void HttpServer::setMaxConnections(std::size_t limit) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.maxConnections = limit;
}

void HttpServer::setMaxHandlers(std::size_t limit) { impl_->state.workers.setLimit(limit); }

void HttpServer::logTo(std::function<void(const std::string&)> log) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.log = std::move(log);
}

Status HttpServer::listen(const std::string& address, uint16_t port) {
  SharedServerState& st = impl_->state;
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
  Tcp::acceptor acceptor(st.ioc);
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
  SharedServerState& st = impl_->state;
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
    st.ioThread = std::thread([&st] {
      // The lines logged while one round of ready events is handled go out
      // together, before the thread waits for more.
      LogBatch batch;
      while (st.ioc.run_one() > 0) {
        st.ioc.poll();
        batch.flush();
      }
    });
  } catch (const std::exception&) {
    st.serving = false;
    st.work.reset();
    return fail("http: cannot start I/O threads");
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

namespace {

// Runs `f` on the I/O thread and waits for it, or runs it here when the I/O
// thread does not run.
void onIoThread(SharedServerState& st, bool running, const std::function<void()>& f) {
  if (!running || !st.acceptor) {
    f();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  asio::post(st.ioc, [&] {
    f();
    done.set_value();
  });
  future.wait();
}

// Marks the server closed and closes the listening socket before it returns;
// the connections open at that moment.
std::vector<std::shared_ptr<Connection>> stopTaking(SharedServerState& st) {
  std::vector<std::shared_ptr<Connection>> open;
  bool running;
  {
    std::lock_guard lock(st.mu);
    st.closed = true;
    open = st.liveConnections();
    running = st.ioThread.joinable();
  }
  onIoThread(st, running, [&] { st.stopAccepting(); });
  return open;
}

}  // namespace

void HttpServer::close() {
  SharedServerState& st = impl_->state;
  for (const auto& conn : stopTaking(st)) conn->stopFromOutside(true);
  st.cv.notify_all();
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) {
  SharedServerState& st = impl_->state;
  auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<Connection>> open = stopTaking(st);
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
