// What the server's parts (acceptor, connections, sweep, workers) share.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/error.h"
#include "support/http/route.h"
#include "support/http/server.h"
#include "support/http/worker_pool.h"
#include "support/network.h"

namespace tolva::http_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Tcp = asio::ip::tcp;

// Head bytes a connection may buffer on its own; more comes from a budget
// shared by all connections, so that many large unfinished heads at once
// cannot take more memory than the budget.
inline constexpr std::size_t kHeadStep = 8 * 1024;
inline constexpr std::size_t kHeadBudget = 24u << 20;

struct Connection;

struct SharedServerState {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;
  std::optional<Tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::optional<asio::steady_timer> sweepTimer;
  bool sweeping = false;      // I/O thread only
  std::string listenAddress;  // "127.0.0.1:8080", for messages
  int spareFd = -1;           // given up to accept-and-close when out of descriptors
  WorkerPool workers;
  std::atomic<std::size_t> headBudget{kHeadBudget};

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Route> routes;
  Route fallback;
  std::function<AnswerCounter*(const std::string&)> counterFor;
  PeerFilter peers;
  std::function<void(const std::string&, const std::string&)> refusedPeer;
  std::shared_ptr<const HttpServer::DoorCheck> door;
  std::function<void(const std::string&, const std::string&, const std::string&)> refusedAtDoor;
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds headDeadline = kDefaultHeadDeadline;
  std::size_t maxConnections = 0;
  std::list<std::weak_ptr<Connection>> connections;  // oldest first
  std::size_t openConnections = 0;
  int inFlight = 0;         // requests between head and written reply
  int handlersRunning = 0;  // handlers on worker threads
  bool closed = false;      // close() or shutdown() was called
  bool serving = false;     // serve() has not returned
  bool serveCalled = false;
  uint16_t port = 0;
  std::optional<Error> acceptFailure;

  // At most one line a second: a flood of bad clients must not become a
  // flood of log lines (nor block the I/O thread on a slow log).
  void say(const std::string& line);
  // Counts change with every request; only close(), shutdown() and the
  // destructor wait for them, all after setting `closed`. Waking the thread in
  // serve() for each request would cost two context switches a request.
  void wakeClosers() {  // mu held
    if (closed) cv.notify_all();
  }
  // Callers release what this returns only after letting go of mu: the last
  // reference to a connection takes mu in its destructor.
  std::vector<std::shared_ptr<Connection>> liveConnections();  // mu held

  // The acceptor (acceptor.cpp), on the I/O thread.
  void acceptNext();
  void stopAccepting();
  void onAcceptReady(const beast::error_code& ec);
  bool onAcceptError(const beast::error_code& ec);
  void adopt(int fd, const Tcp::endpoint& from);
  std::shared_ptr<Connection> chooseEviction(const std::vector<std::shared_ptr<Connection>>& open,
                                             const std::string& peer, bool refused);  // mu held
  // The deadline sweep (deadline_sweep.cpp), on the I/O thread.
  void startSweeping();
  void sweep();

 private:
  std::chrono::steady_clock::time_point lastSaid{};
  std::size_t unsaid = 0;
};

// The cap on open connections when none is set: the descriptor limit less a
// reserve for the owner's files and the workers' own outgoing requests.
std::size_t defaultConnectionCap();
void setCloseOnExec(int fd);

}  // namespace tolva::http_internal
