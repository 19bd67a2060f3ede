// A small HTTP/1.1 server on Boost.Beast: a table of exact-path routes, each
// naming the methods it takes. One I/O thread reads and writes every
// connection; each request's handler runs as a task of its own, so a slow
// handler holds up no other connection. Request heads have a deadline, open
// connections a cap, bodies a limit per route. Immediate close and graceful
// stop with a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/http/route.h"
#include "support/network.h"

namespace tolva {

// How long a client has to deliver a whole request head.
inline constexpr std::chrono::milliseconds kDefaultHeadDeadline{30'000};

class HttpServer {
 public:
  explicit HttpServer(std::vector<Route> routes = {});
  ~HttpServer();  // closes everything, then waits for handlers still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Adds routes (a later route for the same path replaces the earlier one).
  // Paths without a route get 404 "404 page not found"; a method that the
  // route does not take gets 405 "method not allowed" before its body is read
  // (HEAD is a method like any other). A body longer than the route's limit
  // is answered 413 once the handler tries to read past it.
  void route(Route route);
  void routes(std::vector<Route> routes);
  // Answers the paths that have no route instead of the 404 reply.
  void fallback(Handler handler, std::size_t bodyLimit = kDefaultBodyLimit);
  // Counts every reply from now on: `counterFor` is asked once per route
  // (now, and for routes added later) for the counter of its path, and once
  // with "" for the replies to paths without a route; it may return null.
  void countAnswers(std::function<AnswerCounter*(const std::string& path)> counterFor);
  // Only peers the filter allows are served; any other request is answered
  // 403 "forbidden" before its body is read, and `refused` (when set) is told
  // the peer's address and the request's path, for a log line.
  void allowPeers(PeerFilter filter,
                  std::function<void(const std::string& peer, const std::string& path)> refused = {});
  // Checks each request's head, with the route that would answer it, before
  // anything else (see BrowserGuard): a reason it returns is answered 403
  // "forbidden" before the body is read, and `refused` (when set) is told the
  // peer's address, the request's path and the reason, for a log line.
  using DoorCheck = std::function<std::optional<std::string>(const ServerRequest& request, const Route& route)>;
  void guardDoor(DoorCheck check,
                 std::function<void(const std::string& peer, const std::string& path, const std::string& reason)>
                     refused = {});

  // Bounds; set before serve(). A client that has not delivered a request
  // head within `deadline` is disconnected (a body read that makes no progress
  // for as long fails too).
  void setHeadDeadline(std::chrono::milliseconds deadline);
  // At most this many open connections (0: derived from the descriptor limit,
  // keeping a reserve for the owner's own files and outgoing requests). When
  // full, the oldest connection still waiting for a request head gives way to
  // the new one; with none such the new one is closed at once.
  void setMaxConnections(std::size_t limit);
  // At most this many handlers run on workers at once (default 64); a request
  // beyond them is answered 503 "service unavailable" and its connection closed.
  void setMaxHandlers(std::size_t limit);
  // Where the server tells of clients it disconnected (one line, no newline).
  void logTo(std::function<void(const std::string& line)> log);

  // Binds and listens ("0.0.0.0", "127.0.0.1", port 0 for any). A taken port is
  // an error such as "listen tcp 0.0.0.0:18081: bind: address already in use".
  Status listen(const std::string& address, uint16_t port);
  uint16_t port() const;  // the bound port, after listen
  // Accepts until close()/shutdown(); returns ok then. Must follow listen().
  Status serve();

  // Immediate close: the listener and every open connection.
  void close();
  // Graceful stop: stop accepting now, let requests in progress finish until the
  // deadline, then close what is left. Returns once done. serve() returns at once.
  void shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolva
