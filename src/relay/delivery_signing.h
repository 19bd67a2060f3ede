// The signature the relay puts on a delivery to a registration that gave a
// key: X-Tolva-Timestamp (unix seconds) and X-Tolva-Signature ("v1=" and the
// lower-case hex HMAC-SHA256, under the key's text, of "v1\n" + timestamp +
// "\n" + "POST" + "\n" + the URL's path + "\n" + body).
#pragma once

#include <cstdint>
#include <string_view>

#include "support/http_client.h"

namespace tolva::relay {

HeaderList deliverySignatureHeaders(std::string_view key, std::string_view path, std::string_view body,
                                    int64_t unixSeconds);

}  // namespace tolva::relay
