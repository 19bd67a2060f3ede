/*
 * Cuts a number's token off the front of a text and lets parseInt64 judge it. Both scans skip
 * blanks, then move characters from the text into the token while they belong to the current digit
 * set. The first character outside the set ends the token without an error, so "12abc" gives 12.
 */
#include "support/integer_scan.h"

#include <string>

#include "support/integer_parse.h"
#include "support/text.h"

namespace tolva {
namespace {

constexpr std::string_view kBinaryDigits = "01_";
constexpr std::string_view kOctalDigits = "01234567_";
constexpr std::string_view kDecimalDigits = "0123456789";
constexpr std::string_view kFreeDecimalDigits = "0123456789_";
constexpr std::string_view kHexDigits = "0123456789aAbBcCdDeEfF_";

// A cursor over the input text that collects the number's token.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;
  std::string token;

  // Skips blanks; false when a line break comes first (it ends the scan).
  bool skipBlanks() {
    while (pos < text.size()) {
      if (text[pos] == '\n') return false;
      std::size_t n = spaceLengthAt(text, pos);
      if (n == 0) return true;
      pos += n;
    }
    return true;
  }
  bool peek(std::string_view set) const {
    return pos < text.size() && set.find(text[pos]) != std::string_view::npos;
  }
  // Takes at most one character. On a mismatch neither pos nor token changes, so callers can try
  // one set after another.
  bool accept(std::string_view set) {
    if (!peek(set)) return false;
    token += text[pos++];
    return true;
  }
};

constexpr IntegerSyntax kDecimal{"+-", false, false};
constexpr IntegerSyntax kFreeFormat{"+-", true, true};

}  // namespace

std::optional<int64_t> scanDecimalInteger(std::string_view text) {
  Scanner sc{text};
  if (!sc.skipBlanks()) return std::nullopt;
  sc.accept("+-");
  if (!sc.accept(kDecimalDigits)) return std::nullopt;
  while (sc.accept(kDecimalDigits)) {
  }
  return parseInt64(sc.token, kDecimal);
}

std::optional<int64_t> scanFreeFormatInteger(std::string_view text) {
  Scanner sc{text};
  if (!sc.skipBlanks()) return std::nullopt;
  sc.accept("+-");
  std::string_view digits = kFreeDecimalDigits;
  bool haveDigits = false;
  if (sc.peek("0")) {
    sc.accept("0");
    haveDigits = true;
    if (sc.accept("bB")) {
      digits = kBinaryDigits;
    } else if (sc.accept("oO")) {
      digits = kOctalDigits;
    } else if (sc.accept("xX")) {
      digits = kHexDigits;
    } else {
      // A lone leading 0 means octal, so "08" stops before the 8 and gives 0.
      digits = kOctalDigits;
    }
  }
  // The leading 0 already counts as a digit, so "0" alone is accepted.
  if (!haveDigits && !sc.accept(digits)) return std::nullopt;
  while (sc.accept(digits)) {
  }
  // The digit sets admit "_" anywhere and a prefix without digits; the parser turns down tokens
  // such as "1__0", "12_" or "0x".
  return parseInt64(sc.token, kFreeFormat);
}

}  // namespace tolva
