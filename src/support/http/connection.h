// One client connection, driven by the I/O thread: read a request head, hand
// the request to its route, write the reply, then take the next request or
// close (lingering, so that the peer sees the reply).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http/shared_state.h"
#include "support/http_request_parse.h"

namespace tolva::http_internal {

namespace http = boost::beast::http;

// The head bytes a refused peer may send: enough for the request line that
// its refusal names.
inline constexpr std::size_t kRefusedHeadLimit = 4 * 1024;

// How much of a body that the handler left unread is still read and thrown
// away so that the connection can take the next request.
inline constexpr std::uint64_t kDrainLimit = 256 * 1024;

class BridgedRequest;

enum class BodyFailure { kNone, kTransport, kMalformed, kTooLarge };

// A parse error of the request itself (not a closed or cut connection).
bool isMalformedRequest(const beast::error_code& ec);

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(SharedServerState& st, Tcp::socket s, std::string peer)
      : st(st), socket(std::move(s)), buffer(kHeadStep), peer(std::move(peer)) {}
  ~Connection() {
    if (granted) st.headBudget += granted;
    std::lock_guard lock(st.mu);
    st.connections.erase(self);
    --st.openConnections;
    st.wakeClosers();
  }

  SharedServerState& st;
  Tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  std::list<std::weak_ptr<Connection>>::iterator self;  // in st.connections, under st.mu
  std::string peer;
  std::size_t granted = 0;  // head bytes drawn from the shared budget
  // Waiting for the peer's bytes (a head, or a body read in progress): the
  // connection may give way to a newcomer in a full server.
  std::atomic<bool> waitingForPeer{false};
  bool refused = false;     // the peer filter does not allow the peer (set at accept)
  bool handling = false;    // a request is in flight; I/O thread only
  bool closeAfter = false;  // I/O thread only
  bool shut = false;        // I/O thread only
  bool served = false;      // a reply was written; I/O thread only
  std::vector<char> scratch;

  auto executor() { return socket.get_executor(); }

  // When the operation under way must have ended, in steady-clock ticks (0:
  // no deadline). Set and cleared on the I/O thread, read by the sweep.
  std::atomic<std::chrono::steady_clock::rep> deadline{0};
  bool timedOut = false;  // the sweep cancelled an operation; I/O thread only

  void expiresAfter(std::chrono::steady_clock::duration d);
  void expiresNever() { deadline = 0; }
  // An operation the sweep cancelled reports a time-out.
  beast::error_code orTimeout(beast::error_code ec) const {
    return ec && timedOut ? beast::error_code(beast::error::timeout) : ec;
  }
  // On the I/O thread, after the sweep found the deadline passed: the deadline is
  // looked at again, as the operation may have ended meanwhile.
  void onSweep();

  void start() { nextRequest(); }
  void nextRequest();
  void readHead();
  void onHead(beast::error_code ec);

  void dispatchRequest();
  void prefetchBody(std::shared_ptr<BridgedRequest> request, Handler handler, std::size_t limit);
  void runHandler(std::shared_ptr<BridgedRequest> request, Handler handler, beast::error_code readError);
  std::string prefetched;  // I/O thread only
  QuickAnswer quick;       // the current request's route's; I/O thread only
  Admission admit;         // the same
  void finishRequest(std::shared_ptr<BridgedRequest> request, ServerResponse response);
  // On the worker, once the handler has answered: writes a plain keep-alive
  // reply straight to the socket, so that the peer has it without waiting
  // for the I/O thread to take it over. Returns nothing when the reply is
  // not of that kind (the I/O thread finishes it as any other), else the
  // part left unwritten (empty when all of it went, all of it when the
  // socket took none), which afterDirectReply writes on the I/O thread.
  std::optional<std::string> replyFromWorker(const BridgedRequest& request, const ServerResponse& response);
  void afterDirectReply(std::string rest);
  // Taken by the worker while it writes, and by closeNow() around the
  // close, so that a reply is never written to a descriptor closed (and
  // perhaps reused) meanwhile.
  std::mutex directMu;
  void writeReply(std::shared_ptr<BridgedRequest> request, const ServerResponse& response);
  // Writes a reply (or its rest) and then ends the request's handling: the
  // connection is no longer in flight, and a close that waits may go on.
  void writeThenEndHandling(std::shared_ptr<std::string> wire);
  void endHandling();
  // Once a reply is written (or failed): the next request, or the close.
  void afterReply(beast::error_code ec);

  // Reads the next piece of the body into [into, into+size); I/O thread only.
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
    waitingForPeer = true;
    http::async_read(socket, buffer, *parser,
                     [self = shared_from_this(), size, done = std::move(done)](beast::error_code ec, std::size_t) mutable {
                       self->waitingForPeer = false;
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

  // A refused peer: the refusal is logged with the request's path, answered
  // 403 and the connection closed.
  void tellRefused(const std::string& path);
  void refuse(const std::string& path);
  // 400 and close, for bytes that are no request to be trusted.
  void refuseMalformed();
  void replyAndClose(const ServerResponse& response);

  static std::string renderWire(const ServerResponse& response) { return renderResponse(response, false, true); }
  void writeThenClose(std::shared_ptr<std::string> wire);

  // Half-closes, then reads and drops what the peer still sends for a short
  // while, so that its unread data does not turn our close into a reset that
  // could destroy the reply in flight.
  void lingeringClose();
  void lingerRead();

  // Cuts the connection; I/O thread only.
  void closeNow();

  // From another thread: close if no request is in flight (graceful stop),
  // or in any case (`always`).
  void stopFromOutside(bool always);

  beast::error_code ignored;
};

}  // namespace tolva::http_internal
