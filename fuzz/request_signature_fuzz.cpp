// The check of signed requests. Input: a timestamp line, a signature line,
// then the body.
//
// Properties:
// - whatever the headers, a check that passes has a signature that signing
//   the same request with the key gives (nothing else is ever let in), and
//   the same headers are refused as replayed right after;
// - the request signed properly with the key passes once and is then
//   refused as replayed; with one byte of the body changed it is refused as
//   wrong; with a timestamp more than 300 s away it is refused as expired.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "support/request_signature.h"

namespace {

constexpr int64_t kNow = 1'767'225'600;
const std::string kKey(64, '7');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = tolva::fuzz::asText(data, size);
  auto nl1 = in.find('\n');
  if (nl1 == std::string_view::npos) return 0;
  auto nl2 = in.find('\n', nl1 + 1);
  if (nl2 == std::string_view::npos) return 0;
  const std::string ts(in.substr(0, nl1));
  const std::string sig(in.substr(nl1 + 1, nl2 - nl1 - 1));
  const std::string body(in.substr(nl2 + 1));
  const std::vector<std::string_view> keys = {kKey};

  tolva::SignatureVerifier verifier(16);
  auto outcome = verifier.verify({ts, sig}, keys, "POST", "/wakeup", body, kNow);
  if (outcome.check == tolva::SignatureCheck::kOk) {
    // Only a timestamp in the window and the key's own signature (either letter case).
    int64_t at = std::stoll(ts);
    std::string lower = sig;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    std::string expected = tolva::signRequest(kKey, "POST", "/wakeup", body, at).signature;
    FUZZ_CHECK(std::to_string(at) == ts && lower == expected, ts + " " + sig);
    FUZZ_CHECK(verifier.verify({ts, sig}, keys, "POST", "/wakeup", body, kNow).check ==
                   tolva::SignatureCheck::kReplayed,
               ts);
  }

  // The same body signed properly.
  const int64_t at = kNow - static_cast<int64_t>(size % 300);
  tolva::SignatureHeaders good = tolva::signRequest(kKey, "POST", "/wakeup", body, at);
  tolva::SignatureVerifier fresh;
  FUZZ_CHECK(fresh.verify({good.timestamp, good.signature}, keys, "POST", "/wakeup", body, kNow).check ==
                 tolva::SignatureCheck::kOk,
             body);
  FUZZ_CHECK(fresh.verify({good.timestamp, good.signature}, keys, "POST", "/wakeup", body, kNow).check ==
                 tolva::SignatureCheck::kReplayed,
             body);
  std::string changed = body;
  if (changed.empty()) {
    changed = "x";
  } else {
    changed[size % changed.size()] ^= 1;
  }
  FUZZ_CHECK(fresh.verify({good.timestamp, good.signature}, keys, "POST", "/wakeup", changed, kNow).check ==
                 tolva::SignatureCheck::kWrong,
             body);
  tolva::SignatureHeaders old = tolva::signRequest(kKey, "POST", "/wakeup", body, kNow - 301);
  FUZZ_CHECK(fresh.verify({old.timestamp, old.signature}, keys, "POST", "/wakeup", body, kNow).check ==
                 tolva::SignatureCheck::kExpired,
             body);
  return 0;
}
