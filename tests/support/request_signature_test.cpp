#include "support/request_signature.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolva {
namespace {

constexpr int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z
const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');
constexpr std::string_view kBody = R"({"event":"issue_comment","repo":"o/r"})";

PresentedSignature presented(const SignatureHeaders& h) { return {h.timestamp, h.signature}; }

TEST(RequestSignatureTest, SignedTextAndMacFollowTheFixedForm) {
  EXPECT_EQ(signedText("1700000000", "POST", "/wakeup", "{}"), "v1\n1700000000\nPOST\n/wakeup\n{}");
  // HMAC-SHA256 of the signed text under the key's text bytes, as computed
  // independently: printf 'v1\n1700000000\nPOST\n/wakeup\n{}' | openssl dgst -sha256 -hmac key
  const SignatureHeaders h = signRequest("key", "POST", "/wakeup", "{}", 1'700'000'000);
  EXPECT_EQ(h.timestamp, "1700000000");
  EXPECT_EQ(h.signature, "v1=c06b7d47437c406f075cef904e4b980aacc2a17019c4b21c7c9e89423f590993");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(RequestSignatureTest, VerifyRefusesEveryFormOfBadSignature) {
  const SignatureHeaders good = signRequest(kKey, "POST", "/wakeup", kBody, kNow);
  std::string upper = good.signature;
  for (std::size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    std::string name;
    PresentedSignature sig;
    std::string method = "POST";
    std::string path = "/wakeup";
    std::string body = std::string(kBody);
    int64_t now = kNow;
    std::vector<std::string> keys = {kKey};
    SignatureCheck want;
  };
  const std::vector<Case> cases = {
      {.name = "good", .sig = presented(good), .want = SignatureCheck::kOk},
      {.name = "hex in upper case", .sig = {good.timestamp, upper}, .want = SignatureCheck::kOk},
      {.name = "no headers", .sig = {}, .want = SignatureCheck::kMissing},
      {.name = "timestamp alone", .sig = {good.timestamp, std::nullopt}, .want = SignatureCheck::kMalformed},
      {.name = "signature alone", .sig = {std::nullopt, good.signature}, .want = SignatureCheck::kMalformed},
      {.name = "no version", .sig = {good.timestamp, good.signature.substr(3)}, .want = SignatureCheck::kMalformed},
      {.name = "version 2", .sig = {good.timestamp, "v2=" + good.signature.substr(3)},
       .want = SignatureCheck::kMalformed},
      {.name = "short digest", .sig = {good.timestamp, good.signature.substr(0, 66)},
       .want = SignatureCheck::kMalformed},
      {.name = "not hex", .sig = {good.timestamp, "v1=" + std::string(64, 'g')}, .want = SignatureCheck::kMalformed},
      {.name = "signed timestamp", .sig = {"+" + good.timestamp, good.signature}, .want = SignatureCheck::kMalformed},
      {.name = "timestamp with blank", .sig = {good.timestamp + " ", good.signature},
       .want = SignatureCheck::kMalformed},
      {.name = "empty timestamp", .sig = {"", good.signature}, .want = SignatureCheck::kMalformed},
      {.name = "huge timestamp", .sig = {std::string(40, '9'), good.signature}, .want = SignatureCheck::kMalformed},
      {.name = "301 s late", .sig = presented(good), .now = kNow + 301, .want = SignatureCheck::kExpired},
      {.name = "300 s late", .sig = presented(good), .now = kNow + 300, .want = SignatureCheck::kOk},
      {.name = "301 s early", .sig = presented(good), .now = kNow - 301, .want = SignatureCheck::kExpired},
      {.name = "other key", .sig = presented(good), .keys = {kOtherKey}, .want = SignatureCheck::kWrong},
      {.name = "second of two keys", .sig = presented(good), .keys = {kOtherKey, kKey}, .want = SignatureCheck::kOk},
      {.name = "no keys", .sig = presented(good), .keys = {}, .want = SignatureCheck::kWrong},
      {.name = "empty key", .sig = presented(signRequest("", "POST", "/wakeup", kBody, kNow)), .keys = {""},
       .want = SignatureCheck::kWrong},
      {.name = "other body", .sig = presented(good), .body = R"({"event":"issue_comment","repo":"o/s"})",
       .want = SignatureCheck::kWrong},
      {.name = "body with a byte more", .sig = presented(good), .body = std::string(kBody).append("\n"),
       .want = SignatureCheck::kWrong},
      {.name = "other path", .sig = presented(good), .path = "/broadcast", .want = SignatureCheck::kWrong},
      {.name = "other method", .sig = presented(good), .method = "PUT", .want = SignatureCheck::kWrong},
      {.name = "timestamp moved", .sig = {std::to_string(kNow + 1), good.signature}, .want = SignatureCheck::kWrong},
      {.name = "timestamp with leading zero", .sig = {"0" + good.timestamp, good.signature},
       .want = SignatureCheck::kWrong},
  };
  for (const Case& c : cases) {
    SignatureVerifier verifier;
    std::vector<std::string_view> keys(c.keys.begin(), c.keys.end());
    EXPECT_EQ(verifier.verify(c.sig, keys, c.method, c.path, c.body, c.now).check, c.want) << c.name;
  }
}

TEST(RequestSignatureTest, TellsWhichKeyMatched) {
  SignatureVerifier verifier;
  const SignatureHeaders h = signRequest(kOtherKey, "POST", "/wakeup", kBody, kNow);
  auto outcome = verifier.verify(presented(h), {kKey, kOtherKey}, "POST", "/wakeup", kBody, kNow);
  EXPECT_EQ(outcome.check, SignatureCheck::kOk);
  EXPECT_EQ(outcome.key, 1u);
  // The key that matched last is tried first; the others still match, and
  // each signature still only once.
  const struct {
    std::string_view key;
    std::string body;
    SignatureCheck want;
    std::size_t index;
  } steps[] = {{kKey, "a", SignatureCheck::kOk, 0}, {kKey, "b", SignatureCheck::kOk, 0},
               {kOtherKey, "c", SignatureCheck::kOk, 1}, {kOtherKey, "c", SignatureCheck::kReplayed, 0},
               {"not a key of the listener", "d", SignatureCheck::kWrong, 0}, {kKey, "e", SignatureCheck::kOk, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    const SignatureHeaders signedStep = signRequest(step.key, "POST", "/wakeup", step.body, kNow);
    outcome = verifier.verify(presented(signedStep), {kKey, kOtherKey}, "POST", "/wakeup", step.body, kNow);
    EXPECT_EQ(outcome.check, step.want);
    if (step.want == SignatureCheck::kOk) {
      EXPECT_EQ(outcome.key, step.index);
    }
  }
}

TEST(RequestSignatureTest, AcceptsEachSignatureOnceWithinTheWindow) {
  SignatureVerifier verifier;
  const SignatureHeaders h = signRequest(kKey, "POST", "/wakeup", kBody, kNow);
  const std::vector<std::string_view> keys = {kKey};
  EXPECT_EQ(verifier.verify(presented(h), keys, "POST", "/wakeup", kBody, kNow).check, SignatureCheck::kOk);
  EXPECT_EQ(verifier.verify(presented(h), keys, "POST", "/wakeup", kBody, kNow + 1).check,
            SignatureCheck::kReplayed);
  // A refused attempt (wrong body) is not remembered and does not block the real one.
  const SignatureHeaders next = signRequest(kKey, "POST", "/wakeup", kBody, kNow + 2);
  EXPECT_EQ(verifier.verify(presented(next), keys, "POST", "/wakeup", "{}", kNow + 2).check, SignatureCheck::kWrong);
  EXPECT_EQ(verifier.verify(presented(next), keys, "POST", "/wakeup", kBody, kNow + 2).check, SignatureCheck::kOk);
  // Past the window the first is expired, and forgotten.
  EXPECT_EQ(verifier.verify(presented(h), keys, "POST", "/wakeup", kBody, kNow + 301).check,
            SignatureCheck::kExpired);
  const SignatureHeaders late = signRequest(kKey, "POST", "/wakeup", kBody, kNow + 301);
  EXPECT_EQ(verifier.verify(presented(late), keys, "POST", "/wakeup", kBody, kNow + 301).check, SignatureCheck::kOk);
  EXPECT_EQ(verifier.remembered(), 2u);
}

TEST(RequestSignatureTest, AFullMemoryNeverLetsAForgottenSignatureBack) {
  SignatureVerifier verifier(3);
  const std::vector<std::string_view> keys = {kKey};
  std::vector<SignatureHeaders> sent;
  for (int i = 0; i < 4; ++i) {
    std::string body = "{\"n\":" + std::to_string(i) + "}";
    sent.push_back(signRequest(kKey, "POST", "/wakeup", body, kNow + i));
    EXPECT_EQ(verifier.verify(presented(sent.back()), keys, "POST", "/wakeup", body, kNow + i).check,
              SignatureCheck::kOk)
        << i;
  }
  EXPECT_EQ(verifier.remembered(), 3u);
  // The oldest was forgotten to make room: its replay is refused all the same.
  EXPECT_EQ(verifier.verify(presented(sent[0]), keys, "POST", "/wakeup", "{\"n\":0}", kNow + 4).check,
            SignatureCheck::kExpired);
  EXPECT_EQ(verifier.verify(presented(sent[3]), keys, "POST", "/wakeup", "{\"n\":3}", kNow + 4).check,
            SignatureCheck::kReplayed);
  // Newer requests still pass.
  const SignatureHeaders later = signRequest(kKey, "POST", "/wakeup", "{}", kNow + 5);
  EXPECT_EQ(verifier.verify(presented(later), keys, "POST", "/wakeup", "{}", kNow + 5).check, SignatureCheck::kOk);
}

}  // namespace
}  // namespace tolva
