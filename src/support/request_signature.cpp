#include "support/request_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <random>


namespace tolva {
namespace {

constexpr std::string_view kVersionPrefix = "v1=";
constexpr char kHex[] = "0123456789abcdef";

using Digest = std::array<unsigned char, 32>;

// HMAC (RFC 2104) over SHA-256 from EVP digests: the digest is looked up
// once, and each thread keeps its digest context, where OpenSSL's one-call
// HMAC() looks the algorithm up anew on every call, which costs more than
// hashing a short message. A verifier keeps each key's state after the two
// pads (a block each) and starts every MAC from a copy of it.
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
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
};

EVP_MD_CTX* threadContext() {
  thread_local DigestContext context;
  return context.ctx;
}

// The key's block XORed with `pad` (0x36 inner, 0x5c outer) taken into `ctx`.
bool startPadded(EVP_MD_CTX* ctx, std::string_view key, unsigned char pad) {
  if (!ctx) return false;
  std::array<unsigned char, kBlock> block{};
  bool ok = true;
  if (key.size() > kBlock) {
    unsigned int len = 0;
    ok = EVP_DigestInit_ex(ctx, sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, block.data(), &len) == 1;
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  for (unsigned char& b : block) b ^= pad;
  ok = ok && EVP_DigestInit_ex(ctx, sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, block.data(), block.size()) == 1;
  OPENSSL_cleanse(block.data(), block.size());
  return ok;
}

// The pieces of a signed text, fed to the digest in order: the text is
// never built in one piece. The short head ("v1\n" + timestamp + "\n" +
// METHOD + "\n" + path + "\n") goes in one update when it fits a small
// buffer, as each update has a fixed cost.
struct SignedParts {
  std::string_view timestamp, method, path, body;
};

bool update(EVP_MD_CTX* ctx, std::string_view data) { return EVP_DigestUpdate(ctx, data.data(), data.size()) == 1; }

bool feed(EVP_MD_CTX* ctx, const SignedParts& p) {
  constexpr std::string_view kHead = "v1\n";
  std::array<char, 256> head;
  const std::size_t headSize = kHead.size() + p.timestamp.size() + p.method.size() + p.path.size() + 3;
  if (headSize <= head.size()) {
    char* at = head.data();
    auto put = [&at](std::string_view s) { at = std::copy(s.begin(), s.end(), at); };
    put(kHead);
    put(p.timestamp);
    *at++ = '\n';
    put(p.method);
    *at++ = '\n';
    put(p.path);
    *at++ = '\n';
    return update(ctx, {head.data(), headSize}) && update(ctx, p.body);
  }
  return update(ctx, kHead) && update(ctx, p.timestamp) && update(ctx, "\n") && update(ctx, p.method) &&
         update(ctx, "\n") && update(ctx, p.path) && update(ctx, "\n") && update(ctx, p.body);
}

// The outer hash over the inner one, `ctx` holding the inner hash's state
// after the message; `outer` the prepared outer state, or null to take the
// outer pad in now.
bool finish(EVP_MD_CTX* ctx, const EVP_MD_CTX* outer, std::string_view key, Digest& out) {
  Digest inner{};
  unsigned int len = 0;
  bool ok = EVP_DigestFinal_ex(ctx, inner.data(), &len) == 1;
  ok = ok && (outer ? EVP_MD_CTX_copy_ex(ctx, outer) == 1 : startPadded(ctx, key, 0x5c));
  ok = ok && EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  OPENSSL_cleanse(inner.data(), inner.size());
  return ok;
}

// HMAC-SHA256 under `key` of the text `feedText` gives to the context.
template <class Feed>
std::optional<Digest> macOf(std::string_view key, Feed&& feedText) {
  EVP_MD_CTX* ctx = threadContext();
  Digest out{};
  if (!startPadded(ctx, key, 0x36) || !feedText(ctx) || !finish(ctx, nullptr, key, out)) return std::nullopt;
  return out;
}

// The MAC of the signed text, computed without building the text in one piece.
Digest requestMac(std::string_view key, std::string_view timestamp, std::string_view method,
                  std::string_view path, std::string_view body) {
  const SignedParts parts{timestamp, method, path, body};
  // A failure inside OpenSSL (out of memory) gives a digest no one's: the
  // signature made with it is refused.
  return macOf(key, [&parts](EVP_MD_CTX* ctx) { return feed(ctx, parts); }).value_or(Digest{});
}

int hexValue(char c) {
  static constexpr auto kValues = [] {
    std::array<signed char, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) v['a' + i] = v['A' + i] = static_cast<signed char>(10 + i);
    return v;
  }();
  return kValues[static_cast<unsigned char>(c)];
}

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t randomSeed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

// A key's inner and outer states after the pads.
struct SignatureVerifier::PreparedKey {
  std::string key;
  EVP_MD_CTX* inner = EVP_MD_CTX_new();
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
  bool ok = false;

  explicit PreparedKey(std::string_view k) : key(k) {
    ok = startPadded(inner, key, 0x36) && startPadded(outer, key, 0x5c);
  }
  ~PreparedKey() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    OPENSSL_cleanse(key.data(), key.size());
  }
  PreparedKey(const PreparedKey&) = delete;
  PreparedKey& operator=(const PreparedKey&) = delete;

  std::optional<Digest> mac(const SignedParts& parts) const {
    EVP_MD_CTX* ctx = threadContext();
    Digest out{};
    if (!ctx || EVP_MD_CTX_copy_ex(ctx, inner) != 1 || !feed(ctx, parts) || !finish(ctx, outer, key, out)) {
      return std::nullopt;
    }
    return out;
  }
};

namespace {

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
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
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

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  return hexOf(macOf(key, [data](EVP_MD_CTX* ctx) { return update(ctx, data); }).value_or(Digest{}));
}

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

SignatureVerifier::SignatureVerifier(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, std::size_t{1} << 30)), seed_(randomSeed()) {}

SignatureVerifier::~SignatureVerifier() {
  for (auto& place : preparedKeys_) delete place.load(std::memory_order_acquire);
}

const SignatureVerifier::PreparedKey* SignatureVerifier::prepared(std::string_view key) {
  for (const auto& place : preparedKeys_) {
    const PreparedKey* p = place.load(std::memory_order_acquire);
    if (!p) break;
    if (p->key == key) return p;
  }
  std::lock_guard lock(preparedMu_);
  for (auto& place : preparedKeys_) {
    const PreparedKey* p = place.load(std::memory_order_acquire);
    if (p && p->key == key) return p;
    if (p) continue;
    auto made = std::make_unique<PreparedKey>(key);
    if (!made->ok) return nullptr;
    place.store(made.get(), std::memory_order_release);
    return made.release();
  }
  return nullptr;
}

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
  const SignedParts parts{*presented.timestamp, method, path, body};
  std::optional<std::size_t> matched;
  const std::size_t first = keys.empty() ? 0 : lastMatched_.load(std::memory_order_relaxed) % keys.size();
  for (std::size_t n = 0; n < keys.size() && !matched; ++n) {
    const std::size_t i = (first + n) % keys.size();
    if (keys[i].empty()) continue;
    const PreparedKey* key = prepared(keys[i]);
    const std::optional<Digest> expected =
        key ? key->mac(parts) : macOf(keys[i], [&parts](EVP_MD_CTX* ctx) { return feed(ctx, parts); });
    if (expected && CRYPTO_memcmp(expected->data(), given->data(), expected->size()) == 0) matched = i;
  }
  if (!matched) return {SignatureCheck::kWrong};
  lastMatched_.store(*matched, std::memory_order_relaxed);

  std::lock_guard lock(mu_);
  // Forget what has left the window: it would be refused as expired anyway.
  forgetSecondsBefore(nowSeconds - kSignatureWindowSeconds);
  if (*stamp <= floor_) return {SignatureCheck::kExpired};
  const uint64_t hash = hashOf(*given);
  if (!table_.empty() && table_[findSlot(*given, hash)].entry != kNone) return {SignatureCheck::kReplayed};
  if (count_ >= capacity_) {
    // Full: the oldest is forgotten, and with it every timestamp up to its
    // own. When the one just taken is older than all it holds, that is
    // this one: it was accepted all the same, and its repeat is refused as
    // expired.
    if (*stamp < bySecond_.begin()->first) {
      floor_ = std::max(floor_, *stamp);
      return {SignatureCheck::kOk, *matched};
    }
    forgetOldest();
  }
  if ((count_ + 1) * 2 > table_.size()) growTable();
  uint32_t entry = freeEntries_;
  if (entry != kNone) {
    freeEntries_ = entries_[entry].next;
  } else {
    entry = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Second& second = bySecond_[*stamp];
  entries_[entry] = {*given, *stamp, second.count ? second.first : kNone};
  second.first = entry;
  ++second.count;
  table_[findSlot(*given, hash)] = {entry, static_cast<uint32_t>(hash)};
  ++count_;
  return {SignatureCheck::kOk, *matched};
}

uint64_t SignatureVerifier::hashOf(const Digest& d) const {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, d.data(), sizeof a);
  std::memcpy(&b, d.data() + sizeof a, sizeof b);
  return mix(mix(a ^ seed_) ^ b);
}

std::size_t SignatureVerifier::findSlot(const Digest& d, uint64_t hash) const {
  const std::size_t mask = table_.size() - 1;
  const auto tag = static_cast<uint32_t>(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = table_[i];
    if (slot.entry == kNone) return i;
    if (slot.tag == tag && entries_[slot.entry].digest == d) return i;
  }
}

void SignatureVerifier::growTable() {
  std::vector<Slot> old(std::max<std::size_t>(64, table_.size() * 2));
  old.swap(table_);
  const std::size_t mask = table_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.entry == kNone) continue;
    std::size_t i = slot.tag & mask;
    while (table_[i].entry != kNone) i = (i + 1) & mask;
    table_[i] = slot;
  }
}

void SignatureVerifier::forget(uint32_t entry) {
  // Linear probing: the entries after the hole that may not stay behind it
  // move up into it, so that no search stops at it short of its entry.
  const std::size_t mask = table_.size() - 1;
  std::size_t hole = hashOf(entries_[entry].digest) & mask;
  while (table_[hole].entry != entry) hole = (hole + 1) & mask;
  for (std::size_t j = (hole + 1) & mask; table_[j].entry != kNone; j = (j + 1) & mask) {
    const std::size_t home = table_[j].tag & mask;
    // It stays when its home lies after the hole, up to j (going round).
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    table_[hole] = table_[j];
    hole = j;
  }
  table_[hole] = Slot{};
  entries_[entry].next = freeEntries_;
  freeEntries_ = entry;
  --count_;
}

void SignatureVerifier::forgetOldest() {
  auto oldest = bySecond_.begin();
  floor_ = std::max(floor_, oldest->first);
  const uint32_t entry = oldest->second.first;
  oldest->second.first = entries_[entry].next;
  if (--oldest->second.count == 0) bySecond_.erase(oldest);
  forget(entry);
}

void SignatureVerifier::forgetSecondsBefore(int64_t stamp) {
  while (!bySecond_.empty() && bySecond_.begin()->first < stamp) {
    auto oldest = bySecond_.begin();
    uint32_t entry = oldest->second.first;
    for (uint32_t n = oldest->second.count; n > 0; --n) {
      const uint32_t next = entries_[entry].next;
      forget(entry);
      entry = next;
    }
    bySecond_.erase(oldest);
  }
}

std::size_t SignatureVerifier::remembered() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace tolva
