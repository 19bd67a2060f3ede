/*
 * Pins webhookSignature to a known digest, then uses its output as the good signature that
 * signatureMatches must tell from altered secrets, bodies and digest texts.
 */
#include <gtest/gtest.h>

#include "relay/webhook_signature.h"

namespace tolva::relay {
namespace {

TEST(Signature, IsHmacSha256InLowerCaseHex) {
  // RFC 4231, test case 2.
  EXPECT_EQ(webhookSignature("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Signature, FailsOnAnyOneByteChange) {
  const std::string secret = "s3cret-of-the-webhook";
  const std::string body = R"({"action":"created","comment":{"body":"/claude fix it"}})";
  const std::string good = webhookSignature(secret, body);
  EXPECT_TRUE(signatureMatches(secret, body, good));

  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(signatureMatches(secret, body, upper)) << "hex digits in either case";

  for (size_t i = 0; i < body.size(); ++i) {
    std::string changed = body;
    // Flipping the lowest bit always gives a different byte and keeps the length, so no length
    // check can catch it.
    changed[i] ^= 0x01;
    EXPECT_FALSE(signatureMatches(secret, changed, good)) << "body byte " << i;
  }
  for (size_t i = 0; i < secret.size(); ++i) {
    std::string changed = secret;
    changed[i] ^= 0x01;
    EXPECT_FALSE(signatureMatches(changed, body, good)) << "secret byte " << i;
  }
  EXPECT_FALSE(signatureMatches(secret + "x", body, good));
  EXPECT_FALSE(signatureMatches(secret, body + " ", good));
}

TEST(Signature, RefusesTextThatIsNotADigest) {
  const std::string body = "{}";
  const std::string good = webhookSignature("k", body);
  // The lengths 0, 63, 65 and 71 are wrong; the "zz" case has the right 64 characters but is not
  // hex; the last is well-formed hex that is simply not this body's digest.
  const std::string cases[] = {
      "",
      good.substr(0, 63),
      good + "0",
      "sha256=" + good,
      good.substr(0, 62) + "zz",
      std::string(64, '0'),
  };
  for (const std::string& s : cases) EXPECT_FALSE(signatureMatches("k", body, s)) << s;
}

}  // namespace
}  // namespace tolva::relay
