/*
 * Turns a complete text into a sign and a 64-bit magnitude, and from there into a signed value.
 * parseInteger strips the sign, settles the base and consumes the digits; parseInt64 hands its
 * result to toInt64. Sign and magnitude stay apart until then because the two signs have different
 * limits.
 */
#include "support/integer_parse.h"

#include <limits>

#include "support/text.h"

namespace tolva {
namespace {

// The value of a digit in bases up to 36, or -1.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char lower = lowerCase(c);
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10;
  return -1;
}

}  // namespace

std::expected<ParsedInteger, IntegerError> parseInteger(std::string_view text,
                                                        const IntegerSyntax& syntax) {
  ParsedInteger number;
  std::string_view s = text;
  if (!s.empty() && syntax.signs.find(s.front()) != std::string_view::npos) {
    number.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(IntegerError::kSyntax);

  uint64_t base = 10;
  bool afterDigit = false;  // an underscore may follow
  // A bare "0" stays decimal. "0x" has nothing after its mark, so it takes the octal branch and
  // fails on 'x', whose digit value 33 is not below 8.
  if (syntax.basePrefixes && s.front() == '0' && s.size() >= 2) {
    char mark = lowerCase(s[1]);
    if (s.size() >= 3 && (mark == 'x' || mark == 'o' || mark == 'b')) {
      base = mark == 'x' ? 16 : mark == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    afterDigit = true;
  }

  bool tooLarge = false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      if (!syntax.underscores || !afterDigit) return std::unexpected(IntegerError::kSyntax);
      afterDigit = false;
      continue;
    }
    int digit = digitValue(c);
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) {
      return std::unexpected(IntegerError::kSyntax);
    }
    afterDigit = true;
    const uint64_t d = static_cast<uint64_t>(digit);
    // Tests before multiplying, since the product could wrap: in base 10 after
    // 1844674407370955161, a 5 still fits and a 6 does not. The loop runs on after an overflow so
    // that a bad character further along yields kSyntax.
    if (number.magnitude > (kMax - d) / base) {
      tooLarge = true;
    } else {
      number.magnitude = number.magnitude * base + d;
    }
  }
  if (!afterDigit) return std::unexpected(IntegerError::kSyntax);  // no digit, or "_" last
  if (tooLarge) return std::unexpected(IntegerError::kTooLarge);
  return number;
}

std::optional<int64_t> toInt64(const ParsedInteger& number) {
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 passes with a minus and is refused
  // without.
  const uint64_t limit = number.negative ? kMaxPositive + 1 : kMaxPositive;
  if (number.magnitude > limit) return std::nullopt;
  // Negated as unsigned, because a magnitude of 2^63 has no positive int64_t to negate.
  if (number.negative) return static_cast<int64_t>(0 - number.magnitude);
  return static_cast<int64_t>(number.magnitude);
}

std::optional<int64_t> parseInt64(std::string_view text, const IntegerSyntax& syntax) {
  auto number = parseInteger(text, syntax);
  if (!number) return std::nullopt;
  return toInt64(*number);
}

}  // namespace tolva
