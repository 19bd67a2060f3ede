/*
 * Presents a parsed request to a handler on a worker, copying the head at construction and pulling
 * the body from the connection when asked. read() uses up the bytes read ahead first, then sends
 * 100 Continue if it is due and loops over readSome(). Both helpers post a task to the
 * connection's executor and block on a future, so calling them from the thread that runs that
 * executor would make it wait for itself. admitWholeBody() runs the same read for a check and then
 * puts the bytes back.
 */
#include "support/http/body_bridge.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <future>
#include <iterator>

#include "support/http/request_target.h"
#include "support/text.h"

namespace tolva::http_internal {

BridgedRequest::BridgedRequest(std::shared_ptr<Connection> conn, std::size_t routeLimit)
    : conn_(std::move(conn)), routeLimit_(routeLimit) {
  const auto& msg = conn_->parser->get();
  auto m = msg.method_string();
  method_.assign(m.data(), m.size());
  auto t = msg.target();
  target_.assign(t.data(), t.size());
  path_ = decodedPath(target_);
  // Version 11 is HTTP/1.1; a 1.0 client is never sent the interim reply, whatever its Expect
  // header says.
  auto expect = msg[http::field::expect];
  expectsContinue_ = msg.version() >= 11 && equalsIgnoreCase(std::string_view(expect.data(), expect.size()),
                                                            "100-continue");
  keepAlive_ = conn_->parser->keep_alive();
  announced_ = conn_->parser->content_length();
  bodyDone_ = conn_->parser->is_done();
  headers_.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& field : msg) {
    auto name = field.name_string();
    auto value = field.value();
    headers_.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
}

std::string BridgedRequest::header(std::string_view name) const {
  // The first of several fields with the same name wins, and an absent field looks the same as an
  // empty one.
  for (const auto& [n, v] : headers_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

Result<std::string> BridgedRequest::read(std::size_t limit, bool lenient) {
  if (bodyRequested_) return fail("request body already read");
  // Set before anything can fail, so a failed read uses up the body too; only admitWholeBody()
  // clears it.
  bodyRequested_ = true;
  std::string out;
  if (bodyDone_ && prefetched_.empty()) return out;
  // A body announced longer than the route allows is refused unread.
  if (limit > routeLimit_ && announced_ && *announced_ > routeLimit_) return tooLarge();
  // Past the route's limit, one more byte tells a body that is too long.
  std::size_t cap = limit > routeLimit_ ? routeLimit_ + 1 : limit;
  // With a route limit of 10 and a caller limit of 100 the cap is 11: an eleventh byte ends in
  // tooLarge() below, while a caller limit of 5 just stops at 5. The added one cannot wrap, since
  // it is used only when the caller's limit is larger.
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
      // Appended before the error is looked at, so bytes that came with a failure still count.
      out.append(chunk, piece.got);
      ec = piece.ec;
      if (ec || piece.done) break;
    }
  }
  // An error matters only when the bytes fell short of the cap; a filled cap has already given the
  // caller all it asked for.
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

std::optional<ServerResponse> BridgedRequest::admitWholeBody(const Admission& admit) {
  // What arrived before a failure is judged as the body: a cut body fails any
  // signature, and the handler sees the same bytes and the same failure.
  Result<std::string> body = read(SIZE_MAX, /*lenient=*/true);
  if (!body) return ServerResponse::error(413, "request body too large");
  std::optional<ServerResponse> refusal;
  try {
    refusal = admit(*this, *body);
  } catch (...) {
    refusal = ServerResponse::error(500, "Internal Server Error");
  }
  if (refusal) return refusal;
  prefetched_ = std::move(*body);
  prefetchError_ = {};
  bodyDone_ = true;
  // Lets the handler call read() again; with bodyDone_ set, that read is served from prefetched_
  // and never reaches the socket.
  bodyRequested_ = false;
  return std::nullopt;
}

Result<std::string> BridgedRequest::tooLarge() {
  failure_ = BodyFailure::kTooLarge;
  return fail("request body too large");
}

BridgedRequest::Piece BridgedRequest::readSome(char* into, std::size_t size) {
  std::promise<Piece> result;
  auto future = result.get_future();
  // The lambdas use this frame by reference, which holds because get() below keeps the frame alive
  // until the completion has set the value.
  asio::post(conn_->executor(), [&] {
    conn_->readBodySome(into, size, [&](beast::error_code ec, std::size_t got) {
      result.set_value(Piece{ec, got, !ec && conn_->parser->is_done()});
    });
  });
  return future.get();
}

bool BridgedRequest::sendContinue() {
  if (!expectsContinue_ || continueSent_) return true;
  // Marked before the write, so the interim reply is tried at most once even if it fails.
  continueSent_ = true;
  // The buffer passed to async_write does not own its bytes, so the string has to outlive the
  // operation.
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::promise<bool> result;
  auto future = result.get_future();
  asio::post(conn_->executor(), [&] {
    if (conn_->shut) {
      result.set_value(false);
      return;
    }
    // Like every write, bounded: a client that reads nothing holds no worker.
    conn_->expiresAfter(conn_->st.headDeadline);
    asio::async_write(conn_->socket, asio::buffer(kContinue), [&](beast::error_code ec, std::size_t) {
      conn_->expiresNever();
      result.set_value(!ec);
    });
  });
  return future.get();
}

}  // namespace tolva::http_internal
