// A request as a handler sees it.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/http_client.h"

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
  // The same without a copy, where the request keeps them; null otherwise.
  virtual const HeaderList* headersKept() const { return nullptr; }
  // The client's address as the socket reports it ("10.77.0.2", "::1"), or
  // "" when unknown; for services whose routes admit different peers.
  virtual std::string peer() const { return {}; }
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

  // What a route's quick answer worked out and left for its handler when it
  // could not answer at once (a decoded body, say), so that the handler on
  // the worker need not do it again; empty otherwise. Set on the I/O thread
  // before the hand-over, read on the worker after it.
  std::any handOver;
};

}  // namespace tolva
