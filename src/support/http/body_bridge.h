// The request that a handler on a worker sees. Its body reads block the
// worker while the I/O thread does the reading (and the 100 Continue), each
// piece handed back through a promise.
#pragma once

#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/http/connection.h"
#include "support/http/request.h"

namespace tolva::http_internal {

class BridgedRequest : public ServerRequest {
 public:
  BridgedRequest(std::shared_ptr<Connection> conn, std::size_t routeLimit);

  AnswerCounter* counter = nullptr;  // its route's, if replies are counted

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }

  std::string header(std::string_view name) const override;
  HeaderList headers() const override { return headers_; }
  const HeaderList* headersKept() const override { return &headers_; }
  std::string peer() const override { return conn_->peer; }

  Result<std::string> readBody(std::size_t limit) override { return read(limit, false); }
  Result<std::string> readAvailableBody(std::size_t limit) override { return read(limit, true); }

  void setRouteLimit(std::size_t limit) { routeLimit_ = limit; }
  // What was read before the handler ran, how that read ended, and whether
  // the body is complete.
  void setPrefetched(std::string bytes, beast::error_code ec, bool done) {
    prefetched_ = std::move(bytes);
    prefetchError_ = ec;
    bodyDone_ = done;
  }
  bool keepAlive() const { return keepAlive_; }
  bool expectsContinue() const { return expectsContinue_; }
  // The whole body was read ahead (or there is none) and not yet asked for.
  bool bodyInMemory() const { return bodyDone_ && !bodyRequested_; }
  std::string_view prefetchedBody() const { return prefetched_; }
  bool continueSent() const { return continueSent_; }
  // On the worker: reads the whole body (up to the route's limit) and asks
  // `admit` about it; its refusal, or a reply to a body that could not be
  // read whole, comes back. When admitted, the body is kept for the handler's
  // own read, as if it had been read ahead.
  std::optional<ServerResponse> admitWholeBody(const Admission& admit);
  BodyFailure failure() const { return failure_; }

 private:
  Result<std::string> read(std::size_t limit, bool lenient);
  Result<std::string> tooLarge();

  struct Piece {
    beast::error_code ec;
    std::size_t got = 0;
    bool done = false;
  };

  // One piece of the body, read on the I/O thread.
  Piece readSome(char* into, std::size_t size);
  // Writes 100 Continue once, when the client asked for it.
  bool sendContinue();

  std::shared_ptr<Connection> conn_;
  std::size_t routeLimit_;
  boost::optional<std::uint64_t> announced_;
  std::string prefetched_;
  beast::error_code prefetchError_;
  bool bodyDone_ = false;
  std::string method_, target_, path_;
  HeaderList headers_;
  bool keepAlive_ = false;
  bool expectsContinue_ = false;
  bool continueSent_ = false;
  bool bodyRequested_ = false;
  BodyFailure failure_ = BodyFailure::kNone;
};

}  // namespace tolva::http_internal
