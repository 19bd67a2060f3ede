#include "support/integer_scan.h"

#include <string>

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
  bool accept(std::string_view set) {
    if (!peek(set)) return false;
    token += text[pos++];
    return true;
  }
};

// Underscores only between digits (a base prefix counts as a digit).
bool underscoresWellPlaced(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerCase(s[1]) == 'b' || lowerCase(s[1]) == 'o' || lowerCase(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerCase(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerCase(c) >= 'a' && lowerCase(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Converts a collected token. base 0 means: the prefix in the token decides,
// and underscores are allowed between digits.
std::optional<int64_t> convert(std::string_view token, int base) {
  std::string_view s = token;
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  bool prefixed = base == 0;
  if (prefixed) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && lowerCase(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lowerCase(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lowerCase(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  uint64_t value = 0;
  bool underscores = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    int digit;
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (lowerCase(c) >= 'a' && lowerCase(c) <= 'z') {
      digit = lowerCase(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (value > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return std::nullopt;  // does not fit
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (underscores && !underscoresWellPlaced(token)) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

}  // namespace

std::optional<int64_t> scanDecimalInteger(std::string_view text) {
  Scanner sc{text};
  if (!sc.skipBlanks()) return std::nullopt;
  sc.accept("+-");
  if (!sc.accept(kDecimalDigits)) return std::nullopt;
  while (sc.accept(kDecimalDigits)) {
  }
  return convert(sc.token, 10);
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
      digits = kOctalDigits;
    }
  }
  if (!haveDigits && !sc.accept(digits)) return std::nullopt;
  while (sc.accept(digits)) {
  }
  return convert(sc.token, 0);
}

}  // namespace tolva
