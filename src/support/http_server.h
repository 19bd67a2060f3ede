// A small HTTP/1.1 server on Boost.Beast: exact-path routes whose handlers see
// every method. A few I/O threads read and write every connection; each
// request's handler runs as a task of its own, so a slow handler holds up no
// other connection. Request heads have a deadline, open connections a cap,
// bodies a limit per route. Immediate close and graceful stop with a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>

#include "support/error.h"
#include "support/http_client.h"
#include "support/network.h"

namespace tolva {

class ServerRequest {
 public:
  virtual ~ServerRequest() = default;
  virtual const std::string& method() const = 0;
  virtual const std::string& target() const = 0;  // path with query, as sent
  virtual const std::string& path() const = 0;    // without the query, %XX decoded
  virtual std::string header(std::string_view name) const = 0;
  // Every header in the order received, names as sent.
  virtual HeaderList headers() const { return {}; }
  // Reads the body (Content-Length or chunked), keeping at most `limit` bytes;
  // bytes beyond the limit are left unread. A request without a body yields ""
  // at once. A read failure is an error. A body longer than its route allows
  // is an error too, and the reply becomes 413 "request body too large"
  // whatever the handler answers. Call at most once (either read).
  virtual Result<std::string> readBody(std::size_t limit = SIZE_MAX) = 0;
  // The same, except that a failure while reading ends the read: what arrived
  // before it is the body. Only a body or chunk line beyond the server's
  // bounds is still an error (answered 413 as above).
  virtual Result<std::string> readAvailableBody(std::size_t limit = SIZE_MAX) { return readBody(limit); }
};

struct ServerResponse {
  int status = 200;
  HeaderList headers;
  std::string body;

  // The standard plain-text error reply: text/plain; charset=utf-8, nosniff,
  // the message and a newline.
  static ServerResponse error(int status, std::string_view message);
  // 200, application/json, the encoded value and a newline.
  static ServerResponse json(std::string encoded);
  static ServerResponse empty(int status = 200) { return ServerResponse{status, {}, {}}; }
};

using Handler = std::function<ServerResponse(ServerRequest&)>;

// Told the status of every reply of one route, on the thread that writes it:
// must be cheap and must not block.
class AnswerCounter {
 public:
  virtual ~AnswerCounter() = default;
  virtual void answered(int status) = 0;
};

// Answers a request whose body is already in memory (`body`, not yet taken
// from the request) on the I/O thread that read it, when that needs no lock
// that another request may hold for long and no request of its own; this
// spares the hand-over to a worker. Returns nothing when the request must wait
// for something: the route's handler then runs on a worker.
using QuickAnswer = std::function<std::optional<ServerResponse>(ServerRequest& request, std::string_view body)>;
// For a route whose handler always answers at once.
QuickAnswer alwaysAtOnce(Handler handler);

// The most body a route's handler may read unless its route says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 1u << 20;
// How long a client has to deliver a whole request head.
inline constexpr std::chrono::milliseconds kDefaultHeadDeadline{30'000};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // closes everything, then waits for handlers still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Exact path match; the handler sees every method (HEAD included). Other
  // paths get 404 "404 page not found". A body longer than `bodyLimit` is
  // answered 413 once the handler tries to read past it. `quick`, when set,
  // answers what it can on the I/O thread (see QuickAnswer).
  void route(std::string path, Handler handler, std::size_t bodyLimit = kDefaultBodyLimit,
             QuickAnswer quick = {});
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

  // Bounds; set before serve(). A client that has not delivered a request
  // head within `deadline` is disconnected (a body read that makes no progress
  // for as long fails too).
  void setHeadDeadline(std::chrono::milliseconds deadline);
  // At most this many open connections (0: derived from the descriptor limit,
  // keeping a reserve for the owner's own files and outgoing requests). When
  // full, the oldest connection still waiting for a request head gives way to
  // the new one; with none such the new one is closed at once.
  void setMaxConnections(std::size_t limit);
  // Where the server tells of clients it disconnected (one line, no newline).
  void logTo(std::function<void(const std::string& line)> log);

  // Binds and listens ("0.0.0.0", "127.0.0.1", port 0 for any). A taken port is
  // an error such as "listen tcp 0.0.0.0:18081: bind: address already in use".
  Status listen(const std::string& address, uint16_t port);
  uint16_t port() const;  // the bound port, after listen
  // Accepts until close()/shutdown(); returns ok then. Must follow listen().
  Status serve();
  // listen + serve.
  Status listenAndServe(const std::string& address, uint16_t port);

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
