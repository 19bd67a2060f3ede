/*
 * Produces the two headers that authenticate one delivery: the signed fields are joined into a
 * single buffer, hashed in one HMAC call and spelled out in hex.
 */
#include "relay/delivery_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace tolva::relay {

HeaderList deliverySignatureHeaders(std::string_view key, std::string_view path, std::string_view body,
                                    int64_t unixSeconds) {
  const std::string timestamp = std::to_string(unixSeconds);
  std::string text;
  // The fixed pieces take 3 + 6 + 1 = 10 bytes, leaving 22 for the timestamp, whose longest
  // int64_t form is 20 characters.
  text.reserve(body.size() + path.size() + 32);
  text.append("v1\n").append(timestamp).append("\nPOST\n").append(path).append("\n").append(body);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string signature = "v1=";
  for (unsigned int i = 0; i < len; ++i) {
    signature += kHex[md[i] >> 4];
    signature += kHex[md[i] & 15];
  }
  return {{"X-Tolva-Timestamp", timestamp}, {"X-Tolva-Signature", signature}};
}

}  // namespace tolva::relay
