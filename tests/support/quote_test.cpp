/*
 * Checks three ways of putting text on one line: quote escapes and encloses it, quoteCut also
 * bounds its length, and logWord leaves a plain word bare and quotes the rest. The expected form
 * is Go's: printable characters stay, valid but unprintable ones become an escape for the
 * character, and bytes that are not valid UTF-8 are escaped one by one. The quote table runs as
 * parameterized tests; the other two functions loop over local tables.
 */
#include "support/quote.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tolva {
namespace {

struct QuoteCase {
  // Becomes part of the test name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  std::string input;
  std::string want;
};
// Parameterized test names show the case name only.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, MatchesGoQuoting) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(quote(c.input), c.want);
}

using namespace std::string_literals;

// Most expected values are raw strings, where an escape is plain text to compare with. The s
// suffix keeps the zero byte at the start of OtherControlBytesAndDel, and the literal in
// InvalidByte is split because the b would otherwise be read as a third hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    ::testing::Values(
        QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"PlainAscii", "tolva-slot-1=http://x:20000/", R"("tolva-slot-1=http://x:20000/")"},
        QuoteCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuoteCase{"SingleQuoteKept", "it's", R"("it's")"},
        QuoteCase{"NamedControlEscapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"OtherControlBytesAndDel", "\x00\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")"},
        QuoteCase{"PrintableUnicodeKept", "héllo 世界 😀 e\u0301", "\"héllo 世界 😀 e\u0301\""},
        QuoteCase{"ReplacementCharacterItselfKept", "\uFFFD", "\"\uFFFD\""},
        QuoteCase{"InvalidByte", "a\xff" "b", R"("a\xffb")"},
        QuoteCase{"TruncatedSequence", "a\xc3", R"("a\xc3")"},
        QuoteCase{"TruncatedThreeByteSequence", "\xe4\xb8", R"("\xe4\xb8")"},
        QuoteCase{"EncodedSurrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"OverlongEncoding", "\xc0\xaf", R"("\xc0\xaf")"},
        QuoteCase{"AboveMaxRune", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"NoBreakSpace", "a\u00a0b", R"("a\u00a0b")"},
        QuoteCase{"NextLineControl", "\u0085", R"("\u0085")"},
        QuoteCase{"SoftHyphenFormat", "\u00ad", R"("\u00ad")"},
        QuoteCase{"ZeroWidthSpace", "\u200b", R"("\u200b")"},
        QuoteCase{"LineSeparator", "\u2028", R"("\u2028")"},
        QuoteCase{"IdeographicSpace", "\u3000", R"("\u3000")"},
        QuoteCase{"ByteOrderMark", "\ufeff", R"("\ufeff")"},
        QuoteCase{"PrivateUse", "\ue000", R"("\ue000")"},
        QuoteCase{"Unassigned", "\u0378", R"("\u0378")"},
        QuoteCase{"AstralFormatCharacter", "\U000E0001", R"("\U000e0001")"},
        QuoteCase{"AstralNoncharacter", "\U0010FFFF", R"("\U0010ffff")"},
        QuoteCase{"AstralPrintableKept", "\U0001F680\U0001E030", "\"\U0001F680\U0001E030\""},
        QuoteCase{"MixedEscapesInOrder", "x\ty\xfe\u00a0\"", R"("x\ty\xfe\u00a0\"")"}),
    [](const auto& info) { return info.param.name; });

// Fields from outside in log lines: bounded, and on one line.
TEST(QuoteCut, CutsLongTextAtACharacterBoundaryAndSaysHowLong) {
  // The limit counts bytes of the input, not of the escaped result, and the number at the end is
  // the full input size. With limit 3, "a" and two three-byte letters make 7 bytes; the cut would
  // fall inside the first letter, so it moves back and keeps only "a".
  struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4, R"("")"},
      {"abcd", 4, R"("abcd")"},
      {"abcde", 4, R"("abcd"... (5 bytes))"},
      {"a\nb\x1b" "cdef", 4, R"("a\nb\x1b"... (8 bytes))"},
      {"ab\u00e9", 3, R"("ab"... (4 bytes))"},          // the two-byte letter is not split
      {"a\u4e16\u754c", 3, R"("a"... (7 bytes))"},     // nor a three-byte one
      {"\U0001F600\U0001F600", 7, "\"\U0001F600\"... (8 bytes)"},
      {"\xff\xfe\xfd", 2, R"("\xff\xfe"... (3 bytes))"},    // bad bytes are cut anywhere
  };
  for (const auto& c : cases) EXPECT_EQ(quoteCut(c.in, c.max), c.want) << c.want;
  // Without a limit argument kLogFieldBytes applies.
  EXPECT_EQ(quoteCut(std::string(65536, 'x')), "\"" + std::string(kLogFieldBytes, 'x') + "\"... (65536 bytes)");
}

TEST(LogWord, PlainWordsAsTheyAreEverythingElseQuoted) {
  // Empty text stays empty instead of becoming a pair of quotes. A blank forces quoting, so "ok
  // status=merged" cannot pass for a value followed by a second field.
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"main", "main"},
      {"feature/login-fix_2", "feature/login-fix_2"},
      {"caf\u00e9", "caf\u00e9"},
      {"two words", R"("two words")"},
      {"ok status=merged", R"("ok status=merged")"},
      {"main\nWAKEUP {\"event\":\"dispatch\"}", R"("main\nWAKEUP {\"event\":\"dispatch\"}")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {"a\u0085b", R"("a\u0085b")"},
      {"fix\u202e", R"("fix\u202e")"},
      {"say\"hi\"", R"("say\"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(logWord(c.in), c.want) << c.want;
  // Even a plain word gets quotes once it is cut, which sets the length note apart from the text.
  EXPECT_EQ(logWord(std::string(300, 'b'), 8), R"("bbbbbbbb"... (300 bytes))");
}

}  // namespace
}  // namespace tolva
