#include "support/http/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <exception>

#include "support/http/body_bridge.h"
#include "support/http/request_target.h"
#include "support/text.h"

namespace tolva::http_internal {
namespace {

// How long a closing connection keeps reading what the peer still sends, so
// that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Bodies up to this size are read before their handler runs.
constexpr std::size_t kPrefetchLimit = 64 * 1024;
// The room a connection that has sent a whole request keeps for the next
// one, so that a request of a few kilobytes (a webhook) comes in one read.
// A connection that never sends a whole head keeps the smallest buffer.
constexpr std::size_t kKeptReadRoom = 4 * 1024;

// Whole seconds are shown as such: 5000 gives "5s", 1500 gives "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Runs a handler; an exception is a 500 that closes the connection.
ServerResponse internalError() {
  ServerResponse response = ServerResponse::error(500, "Internal Server Error");
  // finishRequest looks for this header and sets closeAfter.
  response.headers.emplace_back("Connection", "close");
  return response;
}

// Nothing may escape into the worker: the step that posts the response back would be skipped and
// the request would stay counted as in flight.
ServerResponse callHandler(const Handler& handler, ServerRequest& request) {
  try {
    return handler(request);
  } catch (...) {
  }
  return internalError();
}

std::optional<ServerResponse> callAdmission(const Admission& admit, ServerRequest& request,
                                            std::string_view body) {
  try {
    return admit(request, body);
  } catch (...) {
  }
  return internalError();
}

// An empty result means that the quick answer declines and the normal handler runs. An exception
// does not fall through to the handler but is answered with 500.
std::optional<ServerResponse> callQuick(const QuickAnswer& quick, ServerRequest& request, std::string_view body) {
  try {
    return quick(request, body);
  } catch (...) {
  }
  return internalError();
}

// The reply to a peer that the filter does not allow.
ServerResponse forbidden() {
  ServerResponse r = ServerResponse::error(403, "forbidden");
  r.headers.emplace_back("Connection", "close");
  return r;
}

}  // namespace

// All of Beast's HTTP errors share one category, so socket errors drop out first. The two codes
// excluded below mean that the peer stopped sending. An oversized head (header_limit) does count
// as malformed.
bool isMalformedRequest(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void Connection::expiresAfter(std::chrono::steady_clock::duration d) {
  deadline = (std::chrono::steady_clock::now() + d).time_since_epoch().count();
}

void Connection::onSweep() {
  auto due = deadline.load();
  if (shut || due == 0 || due > std::chrono::steady_clock::now().time_since_epoch().count()) return;
  // Cleared so that the next sweep does not cancel again. The cancelled operation completes with
  // an error, which orTimeout turns into a time-out because of timedOut.
  deadline = 0;
  timedOut = true;
  socket.cancel(ignored);
}

void Connection::nextRequest() {
  parser.emplace();
  configureRequestParser(*parser);
  buffer.max_size(std::max(refused ? kRefusedHeadLimit : kHeadStep, buffer.size()));
  if (served) {
    // The room a large body was read with is not kept while the connection
    // waits.
    if (buffer.capacity() > 2 * kHeadStep) buffer.shrink_to_fit();
    if (buffer.capacity() < kKeptReadRoom) buffer.reserve(std::min(kKeptReadRoom, buffer.max_size()));
  }
  waitingForPeer = true;
  expiresAfter(st.headDeadline);
  readHead();
}

void Connection::readHead() {
  http::async_read_header(socket, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->onHead(self->orTimeout(ec));
  });
}

void Connection::onHead(beast::error_code ec) {
  if (shut) return;
  if (ec == http::error::buffer_overflow && !parser->is_header_done() && refused) {
    // A refused peer gets no more room: its refusal names the target of the
    // request line, if that much arrived. The parser has taken a whole
    // request line out of the buffer already; only a partial one is still
    // there.
    waitingForPeer = false;
    auto parsed = parser->get().target();
    std::string_view target(parsed.data(), parsed.size());
    if (target.empty()) {
      auto bytes = buffer.data();
      std::string_view head(static_cast<const char*>(bytes.data()), bytes.size());
      head = head.substr(0, head.find('\r'));
      auto start = head.find(' ');
      target = start == std::string_view::npos ? std::string_view() : head.substr(start + 1);
    }
    refuse(decodedPath(target.substr(0, target.find(' '))));
    return;
  }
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
    waitingForPeer = false;
    if (ec == beast::error::timeout) {
      if (buffer.size() > 0) {
        st.say("http: closed connection from " + peer + ": no complete request head within " +
               durationText(st.headDeadline));
      }
      closeNow();
      return;
    }
    if (isMalformedRequest(ec)) {
      refuseMalformed();
      return;
    }
    closeNow();
    return;
  }
  waitingForPeer = false;
  expiresNever();
  if (granted) {
    st.headBudget += granted;
    granted = 0;
  }
  if (!framingIsSound(parser->get())) {
    refuseMalformed();
    return;
  }
  buffer.max_size(std::max(kBodyBufferLimit, buffer.size()));
  if (buffer.capacity() > 2 * kHeadStep) buffer.shrink_to_fit();
  dispatchRequest();
}

void Connection::tellRefused(const std::string& path) {
  std::function<void(const std::string&, const std::string&)> tell;
  {
    std::lock_guard lock(st.mu);
    // Copied under the lock and called outside it, so the callback neither holds up other threads
    // nor deadlocks if it takes st.mu.
    tell = st.refusedPeer;
  }
  if (tell) tell(peer.empty() ? std::string("unknown") : peer, path);
}

void Connection::refuse(const std::string& path) {
  tellRefused(path);
  replyAndClose(forbidden());
}

// No request was counted for these bytes, so finishRequest is bypassed. The reply carries no
// Content-Length: its body ends where the connection closes.
void Connection::refuseMalformed() {
  static const std::string kBadRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  waitingForPeer = false;
  writeThenClose(std::make_shared<std::string>(kBadRequest));
}

void Connection::replyAndClose(const ServerResponse& response) {
  waitingForPeer = false;
  writeThenClose(std::make_shared<std::string>(renderWire(response)));
}

void Connection::writeThenClose(std::shared_ptr<std::string> wire) {
  expiresAfter(kLingerTime * 4);
  // The handler holds wire because the bytes must outlive the asynchronous write.
  asio::async_write(socket, asio::buffer(*wire),
                    [self = shared_from_this(), wire](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->closeNow();
                      } else {
                        self->lingeringClose();
                      }
                    });
}

void Connection::lingeringClose() {
  if (shut) return;
  socket.shutdown(Tcp::socket::shutdown_send, ignored);
  // Set once for the whole linger and not renewed by lingerRead, so a peer that keeps sending is
  // still cut off by the sweep after about 500 ms.
  expiresAfter(kLingerTime);
  if (scratch.size() < 16 * 1024) scratch.resize(16 * 1024);
  lingerRead();
}

void Connection::lingerRead() {
  socket.async_read_some(asio::buffer(scratch), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    // The peer's orderly close also arrives as an error (end of file) and ends the loop.
    if (ec) {
      self->closeNow();
    } else {
      self->lingerRead();
    }
  });
}

void Connection::closeNow() {
  if (shut) return;
  std::lock_guard lock(directMu);
  shut = true;
  waitingForPeer = false;
  expiresNever();
  socket.close(ignored);
}

void Connection::stopFromOutside(bool always) {
  // Posted because handling and closeAfter may be touched on the I/O thread only. A request in
  // flight still gets its reply before the close.
  asio::post(executor(), [self = shared_from_this(), always] {
    if (always || !self->handling) {
      self->closeNow();
    } else {
      self->closeAfter = true;
    }
  });
}

void Connection::dispatchRequest() {
  quick = nullptr;
  admit = nullptr;
  auto request = std::make_shared<BridgedRequest>(shared_from_this(), kDefaultBodyLimit);
  Handler handler;
  std::size_t bodyLimit = kDefaultBodyLimit;
  bool wrongMethod = false;
  std::optional<std::string> doorRefusal;
  std::function<void(const std::string&, const std::string&, const std::string&)> tellDoor;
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
    if (!refused && st.door) {
      doorRefusal = (*st.door)(*request, route);
      if (doorRefusal) tellDoor = st.refusedAtDoor;
    }
    if (!refused && !doorRefusal) {
      if (route.takes(request->method())) {
        handler = route.handler;
        bodyLimit = route.bodyLimit;
        quick = route.quick;
        admit = route.admit;
      } else {
        wrongMethod = true;
      }
    }
    ++st.inFlight;
  }
  handling = true;
  if (refused) {
    tellRefused(request->path());
    finishRequest(request, forbidden());
    return;
  }
  if (doorRefusal) {
    if (tellDoor) tellDoor(peer.empty() ? std::string("unknown") : peer, request->path(), *doorRefusal);
    finishRequest(request, forbidden());
    return;
  }
  if (wrongMethod) {
    finishRequest(request, methodNotAllowed());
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

void Connection::prefetchBody(std::shared_ptr<BridgedRequest> request, Handler handler, std::size_t limit) {
  if (scratch.size() < 16 * 1024) scratch.resize(16 * 1024);
  // Room for the whole announced body (within the limit) at once: otherwise
  // it would come in reads of the buffer's own, small, size.
  if (auto left = parser->content_length_remaining(); left && prefetched.empty()) {
    const std::size_t room = std::min<std::size_t>(std::min<std::uint64_t>(*left, limit), buffer.max_size());
    if (buffer.capacity() < room) buffer.reserve(room);
  }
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

void Connection::runHandler(std::shared_ptr<BridgedRequest> request, Handler handler, beast::error_code readError) {
  if (shut) {
    // Cut while its body was read: nobody waits for a reply.
    finishRequest(request, ServerResponse::empty());
    return;
  }
  request->setPrefetched(std::move(prefetched), readError, parser->is_done());
  prefetched.clear();
  QuickAnswer answerAtOnce = std::move(quick);
  quick = nullptr;
  Admission admission = std::move(admit);
  admit = nullptr;
  if (admission && !readError && request->bodyInMemory()) {
    if (auto refusal = callAdmission(admission, *request, request->prefetchedBody())) {
      finishRequest(request, std::move(*refusal));
      return;
    }
    admission = nullptr;  // admitted
  }
  if (answerAtOnce && !admission && !readError && request->bodyInMemory()) {
    if (auto response = callQuick(answerAtOnce, *request, request->prefetchedBody())) {
      finishRequest(request, std::move(*response));
      return;
    }
  }
  {
    std::lock_guard lock(st.mu);
    ++st.handlersRunning;
  }
  bool started = st.workers.run([self = shared_from_this(), request, handler = std::move(handler),
                                 admission = std::move(admission)] {
    // A body not read ahead is read here for the admission, then handed to
    // the handler as if read ahead.
    std::optional<ServerResponse> refusal;
    if (admission) refusal = request->admitWholeBody(admission);
    ServerResponse response = refusal ? std::move(*refusal) : callHandler(handler, *request);
    if (std::optional<std::string> rest = self->replyFromWorker(*request, response)) {
      // The request stays alive until the connection has taken it back.
      asio::post(self->executor(), [self, request, rest = std::move(*rest)]() mutable {
        self->afterDirectReply(std::move(rest));
      });
    } else {
      asio::post(self->executor(), [self, request, response = std::move(response)]() mutable {
        self->finishRequest(request, std::move(response));
      });
    }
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

std::optional<std::string> Connection::replyFromWorker(const BridgedRequest& request, const ServerResponse& response) {
  // Only the plain case: the whole request read, the connection kept, a
  // reply that needs nothing of the I/O thread's state. Everything else is
  // finished there, as before.
  if (request.failure() != BodyFailure::kNone || !request.keepAlive() || !parser->is_done() ||
      request.method() == "HEAD") {
    return std::nullopt;
  }
  for (const auto& [name, value] : response.headers) {
    if (equalsIgnoreCase(name, "Connection")) return std::nullopt;
  }
  {
    std::lock_guard lock(st.mu);
    if (st.closed) return std::nullopt;
  }
  std::string wire = renderResponse(response, false, false);
  std::lock_guard lock(directMu);
  if (shut) return std::nullopt;
  // Counted before the peer can see it, as on the I/O thread.
  if (request.counter) request.counter->answered(response.status);
  // The I/O thread has no operation on the socket while a handler runs; a
  // short reply fits the socket's buffer at once. What does not (or an
  // error) is left to the I/O thread's write.
  ssize_t sent;
  do {
    sent = ::send(socket.native_handle(), wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent > 0) wire.erase(0, static_cast<std::size_t>(sent));
  return wire;
}

// On the I/O thread, after the worker wrote all or the first part of a reply.
void Connection::afterDirectReply(std::string rest) {
  if (!rest.empty()) {
    // The socket's buffer was full: the rest goes the usual way.
    if (shut) {
      endHandling();
      return;
    }
    writeThenEndHandling(std::make_shared<std::string>(std::move(rest)));
    return;
  }
  handling = false;
  {
    std::lock_guard lock(st.mu);
    --st.inFlight;
    if (st.closed) closeAfter = true;
    st.wakeClosers();
  }
  afterReply({});
}

void Connection::afterReply(beast::error_code ec) {
  served = true;
  if (shut) return;
  if (ec) {
    closeNow();
  } else if (closeAfter && buffer.size() == 0 && parser->is_done()) {
    // The whole request was read and nothing follows it: there is no unread
    // data to turn the close into a reset, so no need to linger.
    closeNow();
  } else if (closeAfter) {
    lingeringClose();
  } else {
    nextRequest();
  }
}

// After the handler, on the I/O thread: readies the connection for the next
// request, then writes the reply.
void Connection::finishRequest(std::shared_ptr<BridgedRequest> request, ServerResponse response) {
  if (request->failure() == BodyFailure::kTooLarge) {
    response = ServerResponse::error(413, "request body too large");
    closeAfter = true;
  }
  // Counted after the 413 above may have replaced the response, so the counter sees the status
  // that was settled on.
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
    // After a failed read the parser's position in the stream cannot be relied on. A client still
    // waiting for its 100 Continue may send the body or skip it, so the next bytes could be either
    // body or a new request. Both cases close.
    bool ready = request->failure() == BodyFailure::kNone && !(request->expectsContinue() && !request->continueSent() && !parser->is_done());
    // With 300 KiB still announced, closing is cheaper than draining; 100 KiB would be drained. A
    // chunked body has no known remainder, so drainBody counts what it drops.
    if (auto left = parser->content_length_remaining(); left && *left > kDrainLimit) ready = false;
    if (!ready) {
      closeAfter = true;
    } else if (!parser->is_done()) {
      // The reply waits until the rest of the body is dropped. If that fails it is still written,
      // and the connection closes after it.
      drainBody(0, [self = shared_from_this(), request, response = std::move(response)](bool ok) mutable {
        if (!ok) self->closeAfter = true;
        self->writeReply(request, response);
      });
      return;
    }
  }
  writeReply(request, response);
}

void Connection::writeReply(std::shared_ptr<BridgedRequest> request, const ServerResponse& response) {
  if (shut) {
    endHandling();
    return;
  }
  {
    std::lock_guard lock(st.mu);
    if (st.closed) closeAfter = true;
  }
  bool head = request->method() == "HEAD";
  writeThenEndHandling(std::make_shared<std::string>(renderResponse(response, head, closeAfter)));
}

void Connection::writeThenEndHandling(std::shared_ptr<std::string> wire) {
  expiresAfter(st.headDeadline);
  asio::async_write(socket, asio::buffer(*wire), [self = shared_from_this(), wire](beast::error_code ec, std::size_t) {
    self->expiresNever();
    self->endHandling();
    self->afterReply(ec);
  });
}

void Connection::endHandling() {
  handling = false;
  std::lock_guard lock(st.mu);
  --st.inFlight;
  st.wakeClosers();
}

}  // namespace tolva::http_internal
