// A small HTTP/1.1 server on Boost.Beast: exact-path routes whose handlers see
// every method, one thread per connection, bounded body reads, immediate close
// and graceful stop with a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // at once. A read failure is an error. Call at most once.
  virtual Result<std::string> readBody(std::size_t limit = SIZE_MAX) = 0;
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

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // closes everything, then waits for handlers still running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Exact path match; the handler sees every method (HEAD included). Other
  // paths get 404 "404 page not found".
  void route(std::string path, Handler handler);
  // Answers the paths that have no route instead of the 404 reply.
  void fallback(Handler handler);
  // Only peers the filter allows are served; any other request is answered
  // 403 "forbidden" before its body is read, and `refused` (when set) is told
  // the peer's address and the request's path, for a log line.
  void allowPeers(PeerFilter filter,
                  std::function<void(const std::string& peer, const std::string& path)> refused = {});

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
