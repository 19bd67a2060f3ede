#include "support/quote.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tolva {
namespace {

struct QuoteCase {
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

}  // namespace
}  // namespace tolva
