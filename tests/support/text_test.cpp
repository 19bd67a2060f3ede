#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolva {
namespace {

TEST(SpaceLengthAt, KnowsAsciiAndUnicodeSpaces) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  const Case cases[] = {
      {" ", 1},   {"\t", 1},  {"\n", 1},  {"\v", 1},  {"\f", 1},  {"\r", 1},
      {"a", 0},   {"_", 0},   {std::string(1, '\0'), 0}, {"\x1C", 0},  // FS: a separator, not space
      {"\xC2\x85", 2},      // NEL
      {"\xC2\xA0", 2},      // NBSP
      {"\xE1\x9A\x80", 3},  // OGHAM SPACE MARK
      {"\xE2\x80\x80", 3},  // EN QUAD
      {"\xE2\x80\x8A", 3},  // HAIR SPACE
      {"\xE2\x80\x8B", 0},  // ZERO WIDTH SPACE is not white space
      {"\xE2\x80\xA8", 3},  // LINE SEPARATOR
      {"\xE2\x80\xA9", 3},  // PARAGRAPH SEPARATOR
      {"\xE2\x80\xAF", 3},  // NARROW NBSP
      {"\xE2\x81\x9F", 3},  // MEDIUM MATHEMATICAL SPACE
      {"\xE3\x80\x80", 3},  // IDEOGRAPHIC SPACE
      {"\xEF\xBB\xBF", 0},  // BOM
      {"\xE2\x80", 0},      // cut short
      {"\xC2", 0},
      {"\xC3\xA9", 0},      // é
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spaceLengthAt(c.text, 0), c.want) << ::testing::PrintToString(c.text);
    EXPECT_EQ(spaceLengthAt("x" + c.text, 1), c.want) << ::testing::PrintToString(c.text);
  }
  EXPECT_EQ(spaceLengthAt(" ", 1), 0u);  // at the end
  EXPECT_EQ(spaceLengthAt("", 0), 0u);
}

TEST(Trim, UnicodeSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\v\f\r\n", ""},
      {"  a b  ", "a b"},
      {"value\r\n", "value"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\n\xC2\xA0\n", ""},
      {"\xE2\x80\xA8\xC2\x85 a\xC2\xA0" "b \xE2\x81\x9F", "a\xC2\xA0" "b"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B ", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space stays
      {"x\xE2\x80", "x\xE2\x80"},  // invalid UTF-8 stays
      {"\xE2\x80 x", "\xE2\x80 x"},
      {"x\xE2\xE2\x80\x80", "x\xE2"},  // a broken byte before a whole space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(SplitOn, KeepsEveryPieceEmptyOnesIncluded) {
  struct Case {
    std::string in;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a/b", {"a", "b"}},
      {"/a//b/", {"", "a", "", "b", ""}},
      {"//", {"", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitOn(c.in, '/'), c.pieces) << c.in;
  }
}

TEST(LetterCase, OnlyAsciiLettersChange) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-TYPE", "content-type", "CONTENT-TYPE"},
      {"@[`{09_~", "@[`{09_~", "@[`{09_~"},  // the bytes around the letter ranges
      {"\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4"},  // Ä ä: not ASCII
      {"\xC5\xBF\xE2\x84\xAA", "\xC5\xBF\xE2\x84\xAA", "\xC5\xBF\xE2\x84\xAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lowerCase(c.in), c.lower) << c.in;
    std::string upper;
    for (char ch : c.in) upper += upperCase(ch);
    EXPECT_EQ(upper, c.upper) << c.in;
  }
  for (int b = 0; b < 256; ++b) {
    char ch = static_cast<char>(b);
    bool isUpper = b >= 'A' && b <= 'Z';
    bool isLower = b >= 'a' && b <= 'z';
    EXPECT_EQ(lowerCase(ch), isUpper ? static_cast<char>(b + 32) : ch) << b;
    EXPECT_EQ(upperCase(ch), isLower ? static_cast<char>(b - 32) : ch) << b;
    EXPECT_TRUE(equalsIgnoreCase(std::string(1, ch), std::string(1, lowerCase(ch)))) << b;
  }
}

}  // namespace
}  // namespace tolva
