// POSTing JSON to one of this system's own services (the relay, a slot's
// listener, the dispatcher), one way for every caller: the request, the
// reply bound, and the judging of the status.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/error.h"
#include "support/http_client.h"

namespace tolva {

struct JsonPost {
  // Names the peer in a status error: "relay" gives "relay returned HTTP 500: ...";
  // empty gives "HTTP 500: ...".
  std::string who;
  std::string method = "POST";
  std::string url;
  std::string body;  // encoded JSON, sent with Content-Type: application/json
  std::optional<std::chrono::milliseconds> timeout;  // none: no bound
  // A success's reply body is read and returned; otherwise a success is
  // decided by the status alone and only an error reply is read (up to
  // kServiceReplyBytes).
  bool readReply = false;
  // The status error shows the reply body trimmed of surrounding white space
  // (else as received).
  bool trimReply = false;
  // A transport error is wrapped as "<transportContext>: %w" (empty: unchanged).
  std::string transportContext;
  // When set, the request is signed with it at send time (X-Tolva-Timestamp,
  // X-Tolva-Signature; see support/request_signature.h).
  std::string signingKey;
};

// Sends the request. A transport error comes back as transportContext says;
// a status of 300 or more is "<who> returned HTTP %d: %s" with the reply body.
Result<HttpResponse> postJson(HttpClient& http, const JsonPost& post);

}  // namespace tolva
