/*
 * Feeds small JSON texts to the scanner helpers and compares end offsets, byte classifications and
 * repaired strings. A JsonScanner is driven one byte at a time through step() and then closed with
 * eof(), so the order of calls matters. The repair cases also check mayNeedRepair() as a cheap
 * filter: it may say yes needlessly, but must not say no to a text that repairJsonText() would
 * change.
 */
#include "support/json_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace tolva {
namespace {

TEST(FindFirstJsonValueTest, EndsRightAfterTheFirstValue) {
  struct {
    std::string in;
    size_t end;
  } cases[] = {
      {"123abc", 3},      {"123", 3},          {"-0.5e+3,", 7},   {"{}x", 2},
      {" [1, [2]] ]", 9}, {"\"a\\\"b\"c", 6},  {"true ", 4},      {"null\n{}", 4},
      {"\t{\"a\":{}}{", 9},
  };
  for (const auto& c : cases) {
    Result<size_t> end = findFirstJsonValue(c.in);
    ASSERT_TRUE(end.has_value()) << c.in << ": " << end.error().message();
    EXPECT_EQ(*end, c.end) << c.in;
  }
}

// A code belongs to the byte that reveals it: the closing quote of "a" is still kContinue, and the
// colon after it gives kObjectKey.
TEST(JsonScannerTest, ClassifiesEachByte) {
  const std::string text = R"( {"a": [1, "x"]} )";
  using S = JsonScanner;
  const S::Code want[] = {
      S::kSkipSpace,  S::kBeginObject, S::kBeginLiteral, S::kContinue, S::kContinue,
      S::kObjectKey,  S::kSkipSpace,   S::kBeginArray,   S::kBeginLiteral, S::kArrayValue,
      S::kSkipSpace,  S::kBeginLiteral, S::kContinue,    S::kContinue,   S::kEndArray,
      S::kEndObject,  S::kEnd,
  };
  ASSERT_EQ(text.size(), std::size(want));
  JsonScanner scanner;
  for (size_t i = 0; i < text.size(); ++i)
    EXPECT_EQ(scanner.step(static_cast<unsigned char>(text[i])), want[i]) << "byte " << i;
  EXPECT_EQ(scanner.eof(), S::kEnd);
}

TEST(RepairJsonTextTest, FixesOnlyInsideStrings) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"{\"k\":\"a\xff\"}", "{\"k\":\"a\xef\xbf\xbd\"}"},
      {"\xff[\"\xc3\"]", "\xff[\"\xef\xbf\xbd\"]"},  // outside a string: left for the scanner
      {R"(["\ud800", "\ud83d\ude00", "\\ud800", "\udfff\u0041"])",
       R"(["\ufffd", "\ud83d\ude00", "\\ud800", "\ufffd\u0041"])"},
      {"\"\\\"\xfe\"", "\"\\\"\xef\xbf\xbd\""},
      {"\"é\"", "\"é\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairJsonText(c.in), c.want) << c.in;
    // What the repair changes is never passed over.
    if (c.in != c.want) {
      EXPECT_TRUE(mayNeedRepair(c.in)) << c.in;
    }
  }
  // Plain ASCII with escapes other than \u has nothing to repair.
  EXPECT_FALSE(mayNeedRepair(R"({"k":"a\n\"b\\","n":[1,2]})"));
  EXPECT_TRUE(mayNeedRepair(R"({"k":"\u0041"})"));
}

}  // namespace
}  // namespace tolva
