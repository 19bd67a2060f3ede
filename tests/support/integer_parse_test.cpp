/*
 * Checks integer parsing in two steps: the text rules under four syntaxes, then the range of
 * signed 64-bit results. One table lists each text with the outcome expected under every syntax,
 * so a row shows at once where they differ. The outcomes are compared as strings, which puts
 * values and both kinds of error in the same column.
 */
#include "support/integer_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace tolva {
namespace {

// The fields are the accepted sign characters, whether base prefixes are read, and whether
// underscores may separate digits.
constexpr IntegerSyntax kDecimal{"+-", false, false};
constexpr IntegerSyntax kPrefixed{"+-", true, false};
constexpr IntegerSyntax kFree{"+-", true, true};
constexpr IntegerSyntax kMinusOnly{"-", false, false};

// One outcome as text: "-12" (sign and magnitude), "syntax" or "too large".
std::string outcome(std::string_view text, const IntegerSyntax& syntax) {
  // Sign and magnitude are kept apart, so "-0" stays distinct from "0" and magnitudes up to
  // 18446744073709551615 can be shown.
  auto n = parseInteger(text, syntax);
  if (!n) return n.error() == IntegerError::kSyntax ? "syntax" : "too large";
  return (n->negative ? "-" : "") + std::to_string(n->magnitude);
}

TEST(ParseInteger, SignBasePrefixDigitsAndSize) {
  struct Case {
    std::string text;
    std::string decimal, prefixed, free, minusOnly;
  };
  const Case cases[] = {
      {"0", "0", "0", "0", "0"},
      {"-0", "-0", "-0", "-0", "-0"},
      {"+12", "12", "12", "12", "syntax"},
      {"-12", "-12", "-12", "-12", "-12"},
      {"012", "12", "10", "10", "12"},  // a leading 0 is octal only with prefixes
      {"09", "9", "syntax", "syntax", "9"},
      {"0x1F", "syntax", "31", "31", "syntax"},
      {"0O17", "syntax", "15", "15", "syntax"},
      {"0b101", "syntax", "5", "5", "syntax"},
      {"0x", "syntax", "syntax", "syntax", "syntax"},  // too short for a prefix: octal "x"
      {"1_000", "syntax", "syntax", "1000", "syntax"},
      {"0x_f", "syntax", "syntax", "15", "syntax"},
      {"0_7", "syntax", "syntax", "7", "syntax"},
      {"_1", "syntax", "syntax", "syntax", "syntax"},
      {"1_", "syntax", "syntax", "syntax", "syntax"},
      {"1__0", "syntax", "syntax", "syntax", "syntax"},
      {"", "syntax", "syntax", "syntax", "syntax"},
      {"-", "syntax", "syntax", "syntax", "syntax"},
      {"--1", "syntax", "syntax", "syntax", "syntax"},
      {" 1", "syntax", "syntax", "syntax", "syntax"},
      {"1a", "syntax", "syntax", "syntax", "syntax"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615",
       "18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "too large", "too large", "too large", "too large"},
      {"0x1_0000_0000_0000_0000", "syntax", "syntax", "too large", "syntax"},
      {"99999999999999999999x", "syntax", "syntax", "syntax", "syntax"},  // syntax first
  };
  // The columns differ only through the syntax: 0x1_0000_0000_0000_0000 is 2^64, one more than
  // fits, but without separators its underscores make it a syntax error before size matters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text, kDecimal), c.decimal);
    EXPECT_EQ(outcome(c.text, kPrefixed), c.prefixed);
    EXPECT_EQ(outcome(c.text, kFree), c.free);
    EXPECT_EQ(outcome(c.text, kMinusOnly), c.minusOnly);
  }
}

TEST(ParseInteger, SignedRange) {
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseInt64("9223372036854775808"), std::nullopt);
  // The magnitude 9223372036854775808 is valid only with a minus sign, as the negative range
  // reaches one further than the positive.
  EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseInt64("-9223372036854775809"), std::nullopt);
  EXPECT_EQ(parseInt64("-0x8000000000000000", kPrefixed), INT64_MIN);
  EXPECT_EQ(parseInt64("0x8000000000000000", kPrefixed), std::nullopt);
  EXPECT_EQ(parseInt64("-0"), 0);
  // A signed 64-bit integer has no negative zero, so the sign is dropped.
  EXPECT_EQ(toInt64({true, 0}), 0);
  EXPECT_EQ(toInt64({false, 18446744073709551615u}), std::nullopt);
}

}  // namespace
}  // namespace tolva
