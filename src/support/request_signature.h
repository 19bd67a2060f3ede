// Signed requests between this workstation's services and from the relay.
//
// A signed request carries two headers:
//   X-Tolva-Timestamp: <unix seconds, decimal>
//   X-Tolva-Signature: v1=<64 lower-case hex digits>
// The signature is HMAC-SHA256, keyed with the key's text bytes, of
//   "v1\n" + timestamp + "\n" + METHOD + "\n" + path + "\n" + body
// where path is the request target's path without its query ("/wakeup").
// A receiver takes a signature only within kSignatureWindow of its own clock,
// and only once: it remembers the signatures it accepted for the window.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva {

inline constexpr std::string_view kTimestampHeader = "X-Tolva-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-Tolva-Signature";
// How far a request's timestamp may be from the receiver's clock, either way.
inline constexpr int64_t kSignatureWindowSeconds = 300;

// The two header values of a signed request.
struct SignatureHeaders {
  std::string timestamp;  // X-Tolva-Timestamp
  std::string signature;  // X-Tolva-Signature
};

// The text that is signed.
std::string signedText(std::string_view timestamp, std::string_view method, std::string_view path,
                       std::string_view body);

// Lower-case hex HMAC-SHA256 of `data` under `key`.
std::string hmacSha256Hex(std::string_view key, std::string_view data);

// The headers for a request signed with `key` at `nowSeconds` (unix time).
// `path` is the target's path without the query.
SignatureHeaders signRequest(std::string_view key, std::string_view method, std::string_view path,
                             std::string_view body, int64_t nowSeconds);

// The path a request to `url` carries, as signed: what follows the
// authority, up to any query or fragment; "/" when nothing does.
std::string urlPathForSigning(std::string_view url);

// The current unix time in seconds, as signing and checking use it.
int64_t unixSeconds(std::chrono::system_clock::time_point t);

enum class SignatureCheck {
  kOk,
  kMissing,    // neither header
  kMalformed,  // one header without the other, or a value not of its form
  kExpired,    // the timestamp is more than the window away from now
  kWrong,      // no key gives this signature
  kReplayed,   // accepted before, within the window
};

// The plain-text reason a refusal is answered with: "missing signature",
// "malformed signature", "signature expired", "wrong signature", "replayed
// request"; "" for kOk.
std::string_view refusalReason(SignatureCheck check);

// What a request brings to the check: its two header values, if present.
struct PresentedSignature {
  std::optional<std::string> timestamp;
  std::optional<std::string> signature;
};

// Checks signatures against a set of keys and remembers the accepted ones for
// the window, so that each is taken once. Safe for concurrent use.
//
// The memory is bounded: when it holds `capacity` signatures still inside the
// window, the oldest is forgotten and every timestamp up to its own is from
// then on refused as expired, so that a forgotten signature can never be
// taken again.
class SignatureVerifier {
 public:
  static constexpr std::size_t kDefaultCapacity = 1u << 18;  // about 17 MB when full
  explicit SignatureVerifier(std::size_t capacity = kDefaultCapacity);
  ~SignatureVerifier();
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;

  struct Outcome {
    SignatureCheck check = SignatureCheck::kMissing;
    std::size_t key = 0;  // for kOk: the index in `keys` of the key that matched
  };
  // Checks the request; a signature that passes is remembered (kOk). Keys
  // that are empty never match.
  Outcome verify(const PresentedSignature& presented, const std::vector<std::string_view>& keys,
                 std::string_view method, std::string_view path, std::string_view body, int64_t nowSeconds);

  std::size_t remembered() const;

  struct PreparedKey;  // a key's HMAC state with its pads taken in

 private:
  using Digest = std::array<unsigned char, 32>;
  // The prepared state of `key`, made on first use and kept for the
  // verifier's life (a service checks against a few fixed keys); null when
  // all kMaxPreparedKeys places are taken by other keys.
  const PreparedKey* prepared(std::string_view key);
  static constexpr std::size_t kMaxPreparedKeys = 8;
  std::array<std::atomic<const PreparedKey*>, kMaxPreparedKeys> preparedKeys_{};
  std::mutex preparedMu_;  // taken only to add a key

  // The memory of accepted signatures. Each lives in an entry of `entries_`,
  // found through an open-addressed table of entry numbers by its digest
  // (hashed with a seed of this process, so that even a key holder cannot
  // aim its signatures at one part of the table), and is linked into the
  // list of its timestamp's second in `bySecond_`, from which the oldest are
  // forgotten.
  struct Entry {
    Digest digest;
    int64_t stamp = 0;
    uint32_t next = 0;  // the next entry of the same second, or of the free list
  };
  struct Slot {
    uint32_t entry = kNone;
    uint32_t tag = 0;  // bits of the digest's hash beyond the table's index
  };
  struct Second {
    uint32_t first = 0;
    uint32_t count = 0;
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  uint64_t hashOf(const Digest& d) const;
  std::size_t findSlot(const Digest& d, uint64_t hash) const;  // its slot, or the empty slot where it would go
  void growTable();
  void forget(uint32_t entry);  // out of the table and onto the free list; not out of its second's list
  void forgetOldest();
  void forgetSecondsBefore(int64_t stamp);

  const std::size_t capacity_;
  const uint64_t seed_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // grows up to capacity_
  uint32_t freeEntries_ = kNone;
  std::vector<Slot> table_;  // a power of two in size, at most half full
  std::size_t count_ = 0;
  std::map<int64_t, Second> bySecond_;
  int64_t floor_ = INT64_MIN;  // timestamps at or below are refused
  // The key that matched last is tried first: a listener's messages come in
  // runs from one sender (the relay, or the dispatcher).
  std::atomic<std::size_t> lastMatched_{0};
};

}  // namespace tolva
