/*
 * Classifies, trims, compares and splits text by its bytes, without consulting the locale.
 * Trimming rests on spaceLengthAt(), whose result is both the test for white space and the number
 * of bytes to step over. The case-blind comparison and the string form of lowerCase() both go
 * through the single-character lowerCase().
 */
#include "support/text.h"

#include <array>

namespace tolva {
namespace {

constexpr std::string_view kAsciiSpaces = " \t\n\v\f\r";

// UTF-8 encodings of the non-ASCII white-space characters.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",      // U+0085 NEL
    "\xC2\xA0",      // U+00A0 NBSP
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000 .. U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

}  // namespace

std::size_t spaceLengthAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return kAsciiSpaces.find(static_cast<char>(c)) != std::string_view::npos ? 1 : 0;
  std::string_view rest = text.substr(pos);
  for (std::string_view s : kWideSpaces) {
    if (rest.starts_with(s)) return s.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view text) {
  std::size_t start = 0;
  while (std::size_t n = spaceLengthAt(text, start)) start += n;
  // Walk forward so multi-byte spaces at the end are recognised whole.
  std::size_t end = start;
  // Only a byte that is not white space moves the end, so inner spaces stay and trailing ones fall
  // away: for " a b " the start is 1, the end becomes 2 and then 4, leaving "a b". Text that is
  // all white space leaves both equal and gives an empty view.
  std::size_t pos = start;
  while (pos < text.size()) {
    if (std::size_t n = spaceLengthAt(text, pos)) {
      pos += n;
    } else {
      // Stepping by one byte inside a longer character is harmless: the wide spaces all begin with
      // a lead byte, which never occurs in the middle of a valid character.
      ++pos;
      end = pos;
    }
  }
  return text.substr(start, end - start);
}

char lowerCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char upperCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerCase(a[i]) != lowerCase(b[i])) return false;
  }
  return true;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = lowerCase(c);
  return text;
}

std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (std::size_t end = text.find(separator); end != std::string_view::npos; end = text.find(separator, at)) {
    pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // The rest after the last separator is added even when empty, so the result has at least one
  // piece.
  pieces.push_back(text.substr(at));
  return pieces;
}

}  // namespace tolva
