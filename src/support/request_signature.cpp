#include "support/request_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <algorithm>
#include <charconv>

#include "support/text.h"

namespace tolva {
namespace {

constexpr std::string_view kVersionPrefix = "v1=";
constexpr char kHex[] = "0123456789abcdef";

using Digest = std::array<unsigned char, 32>;

// HMAC (RFC 2104) over SHA-256 from EVP digests: the digest is looked up
// once, and each thread keeps its digest context, where OpenSSL's one-call
// HMAC() looks the algorithm up anew on every call, which costs more than
// hashing a short message.
constexpr std::size_t kBlock = 64;

const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    if (const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr)) return fetched;
#endif
    return EVP_sha256();
  }();
  return md;
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

Digest hmacSha256(std::string_view key, std::string_view data) {
  thread_local DigestContext context;
  EVP_MD_CTX* ctx = context.ctx;
  std::array<unsigned char, kBlock> block{};
  Digest out{};
  unsigned int len = 0;
  if (key.size() > kBlock) {
    EVP_DigestInit_ex(ctx, sha256(), nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, block.data(), &len);
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<unsigned char, kBlock> pad{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  Digest inner{};
  EVP_DigestInit_ex(ctx, sha256(), nullptr);
  EVP_DigestUpdate(ctx, pad.data(), pad.size());
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, inner.data(), &len);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  EVP_DigestInit_ex(ctx, sha256(), nullptr);
  EVP_DigestUpdate(ctx, pad.data(), pad.size());
  EVP_DigestUpdate(ctx, inner.data(), inner.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  return out;
}

// The MAC of the signed text, computed without building the text in one piece.
Digest requestMac(std::string_view key, std::string_view timestamp, std::string_view method,
                  std::string_view path, std::string_view body) {
  return hmacSha256(key, signedText(timestamp, method, path, body));
}

std::string hexOf(const Digest& d) {
  std::string hex;
  hex.reserve(d.size() * 2);
  for (unsigned char b : d) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// "v1=" and 64 hex digits (either case).
std::optional<Digest> parseSignature(std::string_view text) {
  if (!text.starts_with(kVersionPrefix)) return std::nullopt;
  text.remove_prefix(kVersionPrefix.size());
  Digest d{};
  if (text.size() != d.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < d.size(); ++i) {
    int hi = hexDigitValue(text[2 * i]);
    int lo = hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

// Decimal digits only (no sign, no blanks), at most 18 of them, so that the
// arithmetic on it cannot overflow.
std::optional<int64_t> parseTimestamp(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string signedText(std::string_view timestamp, std::string_view method, std::string_view path,
                       std::string_view body) {
  std::string text;
  text.reserve(3 + timestamp.size() + 1 + method.size() + 1 + path.size() + 1 + body.size());
  text += "v1\n";
  text += timestamp;
  text += '\n';
  text += method;
  text += '\n';
  text += path;
  text += '\n';
  text += body;
  return text;
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) { return hexOf(hmacSha256(key, data)); }

SignatureHeaders signRequest(std::string_view key, std::string_view method, std::string_view path,
                             std::string_view body, int64_t nowSeconds) {
  SignatureHeaders headers;
  headers.timestamp = std::to_string(nowSeconds);
  headers.signature = std::string(kVersionPrefix) + hexOf(requestMac(key, headers.timestamp, method, path, body));
  return headers;
}

std::string urlPathForSigning(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find_first_of("/?#");
  if (slash == std::string_view::npos || rest[slash] != '/') return "/";
  std::string_view path = rest.substr(slash);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string_view refusalReason(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kOk:
      return "";
    case SignatureCheck::kMissing:
      return "missing signature";
    case SignatureCheck::kMalformed:
      return "malformed signature";
    case SignatureCheck::kExpired:
      return "signature expired";
    case SignatureCheck::kWrong:
      return "wrong signature";
    case SignatureCheck::kReplayed:
      return "replayed request";
  }
  return "wrong signature";
}

SignatureVerifier::SignatureVerifier(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

SignatureVerifier::Outcome SignatureVerifier::verify(const PresentedSignature& presented,
                                                     const std::vector<std::string_view>& keys,
                                                     std::string_view method, std::string_view path,
                                                     std::string_view body, int64_t nowSeconds) {
  if (!presented.timestamp && !presented.signature) return {SignatureCheck::kMissing};
  if (!presented.timestamp || !presented.signature) return {SignatureCheck::kMalformed};
  const std::optional<int64_t> stamp = parseTimestamp(*presented.timestamp);
  const std::optional<Digest> given = parseSignature(*presented.signature);
  if (!stamp || !given) return {SignatureCheck::kMalformed};
  if (*stamp < nowSeconds - kSignatureWindowSeconds || *stamp > nowSeconds + kSignatureWindowSeconds) {
    return {SignatureCheck::kExpired};
  }
  // Each comparison takes the same time wherever the digests differ. The
  // keys are tried, the last one that matched first, until one matches: a
  // forger learns nothing from the time, as every key is tried for a
  // signature that matches none.
  std::optional<std::size_t> matched;
  const std::size_t first = keys.empty() ? 0 : lastMatched_.load(std::memory_order_relaxed) % keys.size();
  for (std::size_t n = 0; n < keys.size() && !matched; ++n) {
    const std::size_t i = (first + n) % keys.size();
    if (keys[i].empty()) continue;
    const Digest expected = requestMac(keys[i], *presented.timestamp, method, path, body);
    if (CRYPTO_memcmp(expected.data(), given->data(), expected.size()) == 0) matched = i;
  }
  if (!matched) return {SignatureCheck::kWrong};
  lastMatched_.store(*matched, std::memory_order_relaxed);

  std::lock_guard lock(mu_);
  // Forget what has left the window: it would be refused as expired anyway.
  while (!seen_.empty() && seen_.begin()->first < nowSeconds - kSignatureWindowSeconds) seen_.erase(seen_.begin());
  if (*stamp <= floor_) return {SignatureCheck::kExpired};
  if (!seen_.emplace(*stamp, *given).second) return {SignatureCheck::kReplayed};
  while (seen_.size() > capacity_) {
    floor_ = std::max(floor_, seen_.begin()->first);
    seen_.erase(seen_.begin());
  }
  // The one just taken may itself be at the floor now; it was accepted all
  // the same, and its repeat is refused as expired.
  return {SignatureCheck::kOk, *matched};
}

std::size_t SignatureVerifier::remembered() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace tolva
