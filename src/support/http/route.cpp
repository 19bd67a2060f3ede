/*
 * Decides whether a route's own code may see a request and on which path it runs: both entry
 * points check the method first, so neither the quick answer nor the handler meets one the route
 * does not take.
 */
#include "support/http/route.h"

#include <algorithm>

namespace tolva {

QuickAnswer alwaysAtOnce(Handler handler) {
  return [handler = std::move(handler)](ServerRequest& request, std::string_view) -> std::optional<ServerResponse> {
    return handler(request);
  };
}

bool Route::takes(std::string_view method) const {
  return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
}

ServerResponse methodNotAllowed() { return ServerResponse::error(405, "method not allowed"); }

ServerResponse answer(const Route& route, ServerRequest& request) {
  if (!route.takes(request.method())) return methodNotAllowed();
  return route.handler(request);
}

std::optional<ServerResponse> answerAtOnce(const Route& route, ServerRequest& request, std::string_view body) {
  if (!route.takes(request.method())) return methodNotAllowed();
  // An empty std::function would throw when called, so a route without a quick answer goes to a
  // worker.
  if (!route.quick) return std::nullopt;
  return route.quick(request, body);
}

}  // namespace tolva
