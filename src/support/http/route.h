// The server's route table: one record per path.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/request.h"
#include "support/http/response.h"

namespace tolva {

using Handler = std::function<ServerResponse(ServerRequest&)>;

// Answers a request whose body is already in memory (`body`, not yet taken
// from the request) on the I/O thread that read it, when that needs no lock
// that another request may hold for long and no request of its own; this
// spares the hand-over to a worker. Returns nothing when the request must wait
// for something: the route's handler then runs on a worker, and finds in
// `request.handOver` what the quick answer left there.
using QuickAnswer = std::function<std::optional<ServerResponse>(ServerRequest& request, std::string_view body)>;
// For a route whose handler always answers at once.
QuickAnswer alwaysAtOnce(Handler handler);

// The most body a route's handler may read unless its route says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 1u << 20;

// Told the status of every reply of one route, on the thread that writes it:
// must be cheap and must not block.
class AnswerCounter {
 public:
  virtual ~AnswerCounter() = default;
  virtual void answered(int status) = 0;
};

// One path the server answers. Written with designated initialisers:
//   {.path = "/slots", .methods = {"GET"}, .bodyLimit = 0, .handler = h}
struct Route {
  std::string path;                  // matched exactly
  std::vector<std::string> methods;  // the methods taken, exactly as sent; empty: any
  std::size_t bodyLimit = kDefaultBodyLimit;  // more is answered 413 (see ServerRequest)
  Handler handler;
  QuickAnswer quick;  // when set, answers what it can on the I/O thread
  AnswerCounter* counter = nullptr;  // set by the server (HttpServer::countAnswers)

  bool takes(std::string_view method) const;
};

// The reply to a method that a route does not take: 405 "method not allowed".
ServerResponse methodNotAllowed();
// A route's answer to a request: 405 for a method it does not take (the body
// left unread), else its handler's.
ServerResponse answer(const Route& route, ServerRequest& request);
// The same on the I/O thread: 405, or the quick answer if the route has one
// and it answers; nothing when the handler must run on a worker.
std::optional<ServerResponse> answerAtOnce(const Route& route, ServerRequest& request, std::string_view body);

}  // namespace tolva
