// The admission of a route that acts only on signed requests (see
// support/request_signature.h): a request without a good signature is
// answered 401 with the reason, before its handler sees it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/route.h"
#include "support/request_signature.h"

namespace tolva {

struct SignedAdmission {
  // Any of them may have signed the request.
  std::vector<std::string> keys;
  // A request that carries no signature at all passes (one that carries a
  // signature is still checked).
  bool acceptUnsigned = false;
  // Shared by the routes of one service, so that a signature is taken once.
  SignatureVerifier* verifier = nullptr;
  // Told of each refusal: the peer's address, the path and the reason.
  std::function<void(const std::string& peer, const std::string& path, std::string_view reason)> refused;
};

// The path a signature covers: the request target up to any query, as sent.
std::string signedPath(const ServerRequest& request);

// Checks one request; the 401 reply (plain text, the reason) when refused.
std::optional<ServerResponse> admitSigned(const SignedAdmission& admission, ServerRequest& request,
                                          std::string_view body);

// The same as a route's admission; `admission` is copied.
Admission requireSignature(SignedAdmission admission);

}  // namespace tolva
