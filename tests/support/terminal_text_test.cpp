#include "support/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tolva {
namespace {

TEST(TerminalText, BlanksWhatCouldMoveColourOrReorderTheLine) {
  struct Case {
    std::string in, want;
    std::size_t columns;
  };
  const Case cases[] = {
      {"", "", 0},
      {"plain", "plain", 5},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93", 6},  // kept as it is
      {"a\nb\tc\rd", "a b c d", 7},
      {std::string("a\0b", 3), "a b", 3},
      {"\x1b[31mred", " [31mred", 8},       // ESC
      {"x\x7Fy", "x y", 3},                 // DEL
      {"\xC2\x9B" "2J\xC2\x85", " 2J ", 4},  // C1: CSI and NEL
      {"\xC2\xA0", "\xC2\xA0", 1},          // NBSP is printable
      // Bidirectional marks, embeddings, overrides and isolates.
      {"\xD8\x9C" "a", " a", 2},                                  // U+061C
      {"\xE2\x80\x8E\xE2\x80\x8F", "  ", 2},                      // U+200E, U+200F
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "     ", 5},  // U+202A-U+202E
      {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", " x y z ", 7},        // U+2066-U+2069
      {"\xE2\x80\xA9\xE2\x81\xAA", "\xE2\x80\xA9\xE2\x81\xAA", 2},  // neighbours stay (U+2029, U+206A)
      // Bytes that are not UTF-8: one U+FFFD a byte.
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", 3},
      {"\xC3", "\xEF\xBF\xBD", 1},                              // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},              // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // surrogate
  };
  for (const Case& c : cases) {
    const TerminalCell cell = terminalText(c.in);
    EXPECT_EQ(cell.text, c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(cell.columns, c.columns) << ::testing::PrintToString(c.in);
  }
}

TEST(CutTerminalText, KeepsWhatFitsAndEndsACutWithAnEllipsis) {
  struct Case {
    std::string in;
    std::size_t columns;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 9, "hello"},
      {"hello", 4, "hel\u2026"},
      {"hello", 1, "\u2026"},
      {"hello", 0, ""},
      {"", 0, ""},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\u2026"},  // cut between characters, never inside one
      {"a\xFF" "bc", 3, "a\xEF\xBF\xBD\u2026"},
  };
  for (const Case& c : cases) {
    const TerminalCell cell = cutTerminalText(terminalText(c.in), c.columns);
    EXPECT_EQ(cell.text, c.want) << ::testing::PrintToString(c.in) << " in " << c.columns;
    EXPECT_EQ(cell.columns, std::min(terminalText(c.in).columns, c.columns)) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace tolva
