// `dispatcher broadcast`: the client of the local dispatcher's POST /broadcast.
#include <fmt/format.h>

#include <ostream>

#include "dispatcher/dispatcher_options.h"
#include "support/json_writer.h"
#include "support/text.h"

namespace tolva::dispatcher {

Status runBroadcast(const BroadcastOptions& opts, World& world) {
  JsonWriter w;
  w.beginObject().key("event").string(opts.event).key("message").string(opts.message).endObject();
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/broadcast", opts.dispatcherPort);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = w.take();
  Result<HttpResponse> response = world.http->send(request);  // no time-out
  if (!response) return failWrap("posting to dispatcher", response.error());
  std::string body(trimSpace(response->body));
  if (response->status >= 300) {
    return fail(fmt::format("dispatcher returned HTTP {}: {}", response->status, body));
  }
  *world.out << body << "\n";
  return ok();
}

}  // namespace tolva::dispatcher
