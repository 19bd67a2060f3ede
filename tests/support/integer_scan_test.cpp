#include "support/integer_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolva {
namespace {

struct ScanCase {
  std::string text;
  std::optional<int64_t> want;
};

TEST(ScanDecimalInteger, ReadsTheLeadingNumberLikePercentD) {
  const ScanCase cases[] = {
      {"3", 3},
      {"3-old", 3},                  // the number ends at the first non-digit
      {"42abc", 42},
      {"007", 7},                    // leading zeros are decimal, not octal
      {"0x10", 0},                   // no prefixes: the number is the 0
      {" 5", 5},                     // blanks before the number
      {"\t 5", 5},
      {"\xC2\xA0" "5", 5},           // a Unicode blank (NBSP)
      {"+5", 5},
      {"-3", -3},                    // read; the caller decides about the sign
      {"1_000", 1},                  // no digit separators in this form
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // does not fit
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},         // a sign must touch the digits
      {"\n5", std::nullopt},         // a line break is not a blank
      {"\r\n5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanDecimalInteger(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

TEST(ScanFreeFormatInteger, ReadsPrefixedNumbersAndIgnoresTrailingText) {
  const ScanCase cases[] = {
      {"180", 180},
      {"180abc", 180},
      {"0x10", 16},
      {"0X1f", 31},
      {"0x1g", 1},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"0b102", 2},                 // stops at the first digit outside the base
      {"08", 0},                    // a lone 0 selects octal: 8 ends the number
      {"0", 0},
      {"00012", 10},
      {"1_000", 1000},
      {"0x_10", 16},
      {"0_10", 8},
      {"  42", 42},
      {"+7", 7},
      {"-7", -7},
      {"1e3", 1},
      {"9223372036854775807", INT64_MAX},
      {"0x7fffffffffffffff", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"_1", std::nullopt},         // underscores only between digits
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0x", std::nullopt},         // a prefix without digits
      {"0b", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"\n1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanFreeFormatInteger(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace tolva
