// The acceptor: takes waiting connections in batches, keeps a spare
// descriptor to turn away a client when none are left, and makes room in a
// full server by evicting the oldest client still sending its head.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "support/http/connection.h"
#include "support/http/shared_state.h"
#include "support/text.h"

namespace tolva::http_internal {
namespace {

bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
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

}  // namespace

std::size_t defaultConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 4096;
  auto limit = static_cast<std::size_t>(rl.rlim_cur);
  // Besides the owner's files: an outgoing connection or two for each worker.
  std::size_t reserve = std::max<std::size_t>(32, limit / 8) + 2 * kMaxWorkers;
  if (limit <= 2 * reserve) return std::max<std::size_t>(1, limit / 2);
  return limit - reserve;
}

void SharedServerState::stopAccepting() {
  if (!acceptor) return;
  beast::error_code ignored;
  acceptor->close(ignored);
  if (acceptRetry) acceptRetry->cancel();
  if (sweepTimer) sweepTimer->cancel();
}

void SharedServerState::acceptNext() {
  acceptor->async_wait(Tcp::acceptor::wait_read, [this](const beast::error_code& ec) { onAcceptReady(ec); });
}

void SharedServerState::onAcceptReady(const beast::error_code& ec) {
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
bool SharedServerState::onAcceptError(const beast::error_code& ec) {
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

// Which connection gives way to a newcomer in a full server: one waiting for
// its peer's bytes (a head or a body), oldest first, refused peers first. Each
// peer has a share of the places (the cap divided among the peers present): a
// newcomer whose peer holds its share can only take the place of one of its
// own, else that of a peer over its share, else anyone's. The chosen one is
// taken out of the running at once: more accepts may come before it closes.
std::shared_ptr<Connection> SharedServerState::chooseEviction(const std::vector<std::shared_ptr<Connection>>& open,
                                                              const std::string& peer, bool refused) {
  std::map<std::string_view, std::size_t> held;
  for (const auto& c : open) ++held[c->peer];
  const std::size_t newcomer = held[peer];
  const std::size_t share = std::max<std::size_t>(1, maxConnections / held.size());
  auto take = [&](auto&& eligible) -> std::shared_ptr<Connection> {
    for (const auto& c : open) {
      bool expected = true;
      if (eligible(*c) && c->waitingForPeer.compare_exchange_strong(expected, false)) return c;
    }
    return nullptr;
  };
  if (auto c = take([](const Connection& c) { return c.refused; })) return c;
  if (refused) return nullptr;
  if (newcomer >= share) return take([&](const Connection& c) { return c.peer == peer; });
  if (auto c = take([&](const Connection& c) { return held[c.peer] > share; })) return c;
  return take([](const Connection&) { return true; });
}

void SharedServerState::adopt(int fd, const Tcp::endpoint& from) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  Tcp::socket socket(ioc.get_executor());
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
    // A peer that will be refused is known now: it gets a small head buffer
    // and is the first to give way.
    const bool refused = peers.restricts() && (peer.empty() || !peers.allows(peer));
    if (openConnections >= maxConnections) {
      looked = liveConnections();
      evicted = chooseEviction(looked, peer, refused);
    }
    if (openConnections < maxConnections || evicted) {
      conn = std::make_shared<Connection>(*this, std::move(socket), std::move(peer));
      conn->refused = refused;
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

}  // namespace tolva::http_internal
