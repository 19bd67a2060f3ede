// The signature that Forgejo puts on each webhook delivery: HMAC-SHA256 of the
// raw body with the webhook's secret, as lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace tolva::relay {

// Lower-case hex HMAC-SHA256 of `body` under `secret`.
std::string webhookSignature(std::string_view secret, std::string_view body);

// True when `signatureHex` (either letter case) is the body's signature
// under `secret`. The comparison of the digests takes the same time wherever
// they differ; text that is not 64 hex digits never matches.
bool signatureMatches(std::string_view secret, std::string_view body, std::string_view signatureHex);

}  // namespace tolva::relay
