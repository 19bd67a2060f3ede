#include "support/request_signature.h"

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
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
  // RFC 4231 test case 6: a key longer than a block is hashed first.
  EXPECT_EQ(hmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(RequestSignatureTest, SignatureIsTheMacOfTheSignedTextForEveryShape) {
  // The signed text is fed to the MAC in pieces, the short head at once when
  // it fits a small buffer: heads on both sides of that, keys below, at and
  // above a block, an empty body.
  // The head is "v1\n" + 10 digits + "\nPOST\n" + path + "\n": 21 bytes beside the path's own but one.
  auto pathForHead = [](std::size_t head) { return "/" + std::string(head - 21, 'p'); };
  const struct {
    std::string name;
    std::string key;
    std::string path;
    std::string body;
  } cases[] = {
      {"short", kKey, "/wakeup", std::string(kBody)},
      {"empty body", kKey, "/wakeup", ""},
      {"head of 255 bytes", kKey, pathForHead(255), "{}"},
      {"head of 256 bytes", kKey, pathForHead(256), "{}"},
      {"head of 257 bytes", kKey, pathForHead(257), "{}"},
      {"long path", kKey, "/" + std::string(5000, 'p'), std::string(kBody)},
      {"long body", kKey, "/wakeup", std::string(100'000, 'b')},
      {"short key", "k", "/wakeup", std::string(kBody)},
      {"key of a block and one", std::string(65, 'k'), "/wakeup", std::string(kBody)},
      {"key of 200 bytes", std::string(200, 'k'), "/wakeup", std::string(kBody)},
  };
  ASSERT_EQ(signedText(std::to_string(kNow), "POST", pathForHead(256), "").size(), 256u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignatureHeaders h = signRequest(c.key, "POST", c.path, c.body, kNow);
    EXPECT_EQ(h.signature, "v1=" + hmacSha256Hex(c.key, signedText(h.timestamp, "POST", c.path, c.body)));
    SignatureVerifier verifier;
    const std::vector<std::string_view> keys = {kOtherKey, c.key};
    EXPECT_EQ(verifier.verify(presented(h), keys, "POST", c.path, c.body, kNow).check, SignatureCheck::kOk);
    EXPECT_EQ(verifier.verify(presented(h), keys, "POST", c.path, c.body + "x", kNow).check, SignatureCheck::kWrong);
  }
}

TEST(RequestSignatureTest, KeysThatChangeBetweenRequestsAllMatch) {
  // A verifier keeps the state of the keys it saw; more keys than it keeps
  // are still checked, and a key is told from one that begins the same.
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(std::string(64, 'a') + std::string(i, 'x'));
  SignatureVerifier verifier;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string body = std::to_string(round) + "/" + std::to_string(i);
      const SignatureHeaders h = signRequest(keys[i], "POST", "/wakeup", body, kNow);
      const std::vector<std::string_view> own = {keys[i]};
      const std::vector<std::string_view> next = {keys[(i + 1) % keys.size()]};
      EXPECT_EQ(verifier.verify(presented(h), next, "POST", "/wakeup", body, kNow).check, SignatureCheck::kWrong);
      EXPECT_EQ(verifier.verify(presented(h), own, "POST", "/wakeup", body, kNow).check, SignatureCheck::kOk);
    }
  }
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

// What the memory of accepted signatures must do, in its plainest form: every
// accepted signature in order of time; when more than `capacity` are kept,
// the oldest goes and every timestamp up to its own is refused from then on.
class ReplayModel {
 public:
  explicit ReplayModel(std::size_t capacity) : capacity_(capacity) {}
  SignatureCheck take(int64_t stamp, const std::string& signature, int64_t now) {
    while (!seen_.empty() && seen_.begin()->first < now - kSignatureWindowSeconds) seen_.erase(seen_.begin());
    if (stamp <= floor_) return SignatureCheck::kExpired;
    if (!seen_.emplace(stamp, signature).second) return SignatureCheck::kReplayed;
    while (seen_.size() > capacity_) {
      floor_ = std::max(floor_, seen_.begin()->first);
      seen_.erase(seen_.begin());
    }
    return SignatureCheck::kOk;
  }
  std::size_t size() const { return seen_.size(); }

 private:
  std::size_t capacity_;
  std::set<std::pair<int64_t, std::string>> seen_;
  int64_t floor_ = INT64_MIN;
};

TEST(RequestSignatureTest, MemoryRefusesExactlyWhatAnOrderedListOfAcceptedSignaturesWould) {
  // A long run of new, repeated, old and early signatures, with a clock that
  // mostly goes forward and sometimes steps back, against the model: every
  // answer and the count kept must agree, through the memory's growth, its
  // forgetting when full and its forgetting of what left the window.
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{2000}}) {
    SCOPED_TRACE(capacity);
    std::mt19937_64 random(capacity);
    SignatureVerifier verifier(capacity);
    ReplayModel model(capacity);
    const std::vector<std::string_view> keys = {kKey};
    std::vector<std::pair<SignatureHeaders, std::string>> sent;
    int64_t now = kNow;
    std::map<SignatureCheck, int> seen;
    for (int step = 0; step < 12'000; ++step) {
      const unsigned pick = random() % 100;
      if (pick < 3) now += static_cast<int64_t>(random() % 400);  // sometimes past the window
      else if (pick < 4) now -= static_cast<int64_t>(random() % 200);
      else if (pick < 30) now += 1;
      std::pair<SignatureHeaders, std::string> request;
      if (pick >= 70 && !sent.empty()) {
        // Sent before: most often a recent one.
        const std::size_t back = random() % 2 ? random() % std::min<std::size_t>(sent.size(), 50) : random() % sent.size();
        request = sent[sent.size() - 1 - back];
      } else {
        request.second = "{\"n\":" + std::to_string(step) + "}";
        const int64_t stamp = now + static_cast<int64_t>(random() % 601) - 300;  // anywhere in the window
        request.first = signRequest(kKey, "POST", "/wakeup", request.second, stamp);
        sent.push_back(request);
      }
      const int64_t stamp = std::stoll(request.first.timestamp);
      const SignatureCheck got = verifier.verify(presented(request.first), keys, "POST", "/wakeup", request.second, now).check;
      SignatureCheck want = SignatureCheck::kExpired;
      if (stamp >= now - kSignatureWindowSeconds && stamp <= now + kSignatureWindowSeconds) {
        want = model.take(stamp, request.first.signature, now);
      }
      ASSERT_EQ(got, want) << "step " << step;
      ASSERT_EQ(verifier.remembered(), model.size()) << "step " << step;
      ++seen[got];
    }
    // The run went through every answer the memory gives.
    EXPECT_GT(seen[SignatureCheck::kOk], 1000);
    EXPECT_GT(seen[SignatureCheck::kReplayed], 10);
    EXPECT_GT(seen[SignatureCheck::kExpired], 1000);
  }
}

TEST(RequestSignatureTest, ConcurrentChecksTakeEachSignatureOnce) {
  constexpr int kRequests = 3000;
  constexpr int kThreads = 4;
  std::vector<std::pair<SignatureHeaders, std::string>> requests;
  for (int i = 0; i < kRequests; ++i) {
    std::string body = "{\"n\":" + std::to_string(i) + "}";
    requests.emplace_back(signRequest(i % 2 ? kKey : kOtherKey, "POST", "/wakeup", body, kNow - 100 + i % 200), body);
  }
  SignatureVerifier verifier(kRequests / 2);
  std::atomic<int> ok{0}, replayed{0}, expired{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<std::string_view> keys = {kKey, kOtherKey};
      for (int n = 0; n < kRequests; ++n) {
        const auto& [h, body] = requests[(n + t * 997) % kRequests];
        switch (verifier.verify(presented(h), keys, "POST", "/wakeup", body, kNow).check) {
          case SignatureCheck::kOk: ++ok; break;
          case SignatureCheck::kReplayed: ++replayed; break;
          case SignatureCheck::kExpired: ++expired; break;
          default: ++other;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each signature passes at most once; what the full memory forgot is
  // refused as expired, never taken again.
  EXPECT_EQ(other.load(), 0);
  EXPECT_LE(ok.load(), kRequests);
  EXPECT_GE(ok.load(), kRequests / 2);
  EXPECT_EQ(ok + replayed + expired, kRequests * kThreads);
  EXPECT_LE(verifier.remembered(), static_cast<std::size_t>(kRequests / 2));
}

}  // namespace
}  // namespace tolva
