/*
 * Both functions rest on one HMAC-SHA256 helper that gives 32 raw bytes: webhookSignature writes
 * them out as hex, while signatureMatches decodes the given hex and compares bytes, so letter case
 * plays no part.
 */
#include "relay/webhook_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "support/text.h"

namespace tolva::relay {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest hmacSha256(std::string_view secret, std::string_view body) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), out.data(), &len);
  return out;
}

}  // namespace

std::string webhookSignature(std::string_view secret, std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : hmacSha256(secret, body)) {
    // High half first: 0xaf gives index 10, then 15, hence "af".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

bool signatureMatches(std::string_view secret, std::string_view body, std::string_view signatureHex) {
  Digest given{};
  // Two digits for each byte, so 64 in all; checking this first keeps the indexes in the loop
  // within the text.
  if (signatureHex.size() != given.size() * 2) return false;
  for (size_t i = 0; i < given.size(); ++i) {
    int hi = hexDigitValue(signatureHex[2 * i]);
    int lo = hexDigitValue(signatureHex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  const Digest expected = hmacSha256(secret, body);
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace tolva::relay
