// `dispatcher broadcast`: the client of the local dispatcher's POST /broadcast.
#include <fmt/format.h>

#include <ostream>

#include "clients/json_post.h"
#include "clients/workstation_secret.h"
#include "dispatcher/dispatcher_options.h"
#include "support/json_writer.h"
#include "support/text.h"

namespace tolva::dispatcher {

// Loads the secret first, which makes one if this user has none yet, and signs the request with
// it. The post goes to the loopback address, so it reaches only a dispatcher on this machine, at
// the port in the options.
Status runBroadcast(const BroadcastOptions& opts, World& world) {
  Result<std::string> secret = loadWorkstationSecret(world);
  if (!secret) return fail(secret.error());
  JsonWriter w;
  w.beginObject().key("event").string(opts.event).key("message").string(opts.message).endObject();
  // No time-out.
  Result<HttpResponse> response =
      postJson(*world.http, {.who = "dispatcher",
                             .url = fmt::format("http://127.0.0.1:{}/broadcast", opts.dispatcherPort),
                             .body = w.take(),
                             .readReply = true,
                             .trimReply = true,
                             .transportContext = "posting to dispatcher",
                             .signingKey = *secret});
  // On failure nothing is printed and the caller gets the error; otherwise the reply goes out
  // trimmed, with one newline.
  if (!response) return fail(response.error());
  *world.out << trimSpace(response->body) << "\n";
  return ok();
}

}  // namespace tolva::dispatcher
