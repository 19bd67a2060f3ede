// Every way the program reads an integer from text, side by side over one
// table of inputs: the integer flags of the command tree, the slot number of
// a worktree name and the pull request of `agent opened-pr` (scanned from the
// front of the text), the issue argument of `comment` and `issue view`, and
// the prefix length of an --allow-from network.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "forge/issue_target.h"
#include "shell/command.h"
#include "support/integer_scan.h"
#include "support/network.h"
#include "support/quote.h"

namespace tolva {
namespace {

constexpr std::nullopt_t kNo = std::nullopt;

struct TakeOptions {
  int64_t n = 0;
};

// `take --n <text>` on a tree of its own: the value taken, or the error line.
std::string takeFlag(const std::string& text) {
  auto root = makeRootCommand();
  auto [cmd, opts] = addLeaf<TakeOptions>(*root, {"take", "takes --n", ""}, ArgRule::kAny);
  addIntFlag(cmd, "n", opts.n, "a number");
  std::string taken;
  setAction(cmd, [&taken, &opts = opts] {
    taken = std::to_string(opts.n);
    return ok();
  });
  std::ostringstream out, err;
  if (executeRoot(*root, {"take", "--n", text}, out, err) == 0) return taken;
  std::string lines = err.str();
  lines.pop_back();
  return lines.substr(lines.rfind('\n') + 1);
}

TEST(IntegerInputs, EveryReaderOverOneTable) {
  struct Case {
    std::string text;
    std::string flag;                   // the value taken by --n, or its error
    std::optional<int64_t> scanned;     // decimal, from the front (slot number)
    std::optional<int64_t> freeFormat;  // any base, from the front (opened-pr)
    std::optional<int64_t> issue;       // a positive decimal issue number
    std::optional<int64_t> prefix;      // the prefix length of 10.0.0.0/<text>
  };
  const Case cases[] = {
      {"0", "0", 0, 0, kNo, 0},
      {"7", "7", 7, 7, 7, 7},
      {"+7", "7", 7, 7, 7, kNo},
      {"-7", "-7", -7, -7, kNo, kNo},
      {"-0", "0", 0, 0, kNo, 0},
      {"+0", "0", 0, 0, kNo, kNo},
      {"007", "7", 7, 7, 7, 7},
      {"08", "--n: invalid integer 08", 8, 0, 8, 8},
      {"010", "8", 10, 8, 10, 10},
      {"0x1f", "31", 0, 31, kNo, kNo},
      {"0X1F", "31", 0, 31, kNo, kNo},
      {"0x", "--n: invalid integer 0x", 0, kNo, kNo, kNo},
      {"0b101", "5", 0, 5, kNo, kNo},
      {"0B11", "3", 0, 3, kNo, kNo},
      {"0b", "--n: invalid integer 0b", 0, kNo, kNo, kNo},
      {"0o17", "15", 0, 15, kNo, kNo},
      {"0O17", "15", 0, 15, kNo, kNo},
      {"0o", "--n: invalid integer 0o", 0, kNo, kNo, kNo},
      {"1_000", "--n: invalid integer 1_000", 1, 1000, kNo, kNo},
      {"0x_10", "--n: invalid integer 0x_10", 0, 16, kNo, kNo},
      {"_1", "--n: invalid integer _1", kNo, kNo, kNo, kNo},
      {"1_", "--n: invalid integer 1_", 1, kNo, kNo, kNo},
      {"0_7", "--n: invalid integer 0_7", 0, 7, kNo, kNo},
      {"1e3", "--n: invalid integer 1e3", 1, 1, kNo, kNo},
      {" 5", "--n: invalid integer  5", 5, 5, kNo, kNo},
      {"5 ", "--n: invalid integer 5 ", 5, 5, kNo, kNo},
      {"\n5", "5", kNo, kNo, kNo, kNo},
      {"", "--n: invalid integer ", kNo, kNo, kNo, kNo},
      {"+", "--n: invalid integer +", kNo, kNo, kNo, kNo},
      {"-", "--n: invalid integer -", kNo, kNo, kNo, kNo},
      {"--5", "--n: invalid integer --5", kNo, kNo, kNo, kNo},
      {"+-5", "--n: invalid integer +-5", kNo, kNo, kNo, kNo},
      {"0x-5", "--n: invalid integer 0x-5", 0, kNo, kNo, kNo},
      {"abc", "--n: invalid integer abc", kNo, kNo, kNo, kNo},
      {"12a", "--n: invalid integer 12a", 12, 12, kNo, kNo},
      {"0b102", "--n: invalid integer 0b102", 0, 2, kNo, kNo},
      {"0x1g", "--n: invalid integer 0x1g", 0, 1, kNo, kNo},
      {"9223372036854775807", "9223372036854775807", INT64_MAX, INT64_MAX, INT64_MAX, kNo},
      {"9223372036854775808", "--n: value out of range 9223372036854775808", kNo, kNo, kNo, kNo},
      {"-9223372036854775808", "-9223372036854775808", INT64_MIN, INT64_MIN, kNo, kNo},
      {"-9223372036854775809", "--n: value out of range -9223372036854775809", kNo, kNo, kNo, kNo},
      {"18446744073709551615", "--n: value out of range 18446744073709551615", kNo, kNo, kNo, kNo},
      {"18446744073709551616", "--n: invalid integer 18446744073709551616", kNo, kNo, kNo, kNo},
      {"99999999999999999999", "--n: invalid integer 99999999999999999999", kNo, kNo, kNo, kNo},
      {"0x7fffffffffffffff", "9223372036854775807", 0, INT64_MAX, kNo, kNo},
      {"0x8000000000000000", "--n: value out of range 0x8000000000000000", 0, kNo, kNo, kNo},
      {"-0x8000000000000000", "-9223372036854775808", 0, INT64_MIN, kNo, kNo},
      {"0xffffffffffffffff", "--n: value out of range 0xffffffffffffffff", 0, kNo, kNo, kNo},
      {"0x10000000000000000", "--n: invalid integer 0x10000000000000000", 0, kNo, kNo, kNo},
      {"32", "32", 32, 32, 32, 32},
      {"33", "33", 33, 33, 33, kNo},
      {"128", "128", 128, 128, 128, kNo},
      {"\xC2" "\xA0" "5", "--n: invalid integer \xC2" "\xA0" "5", 5, 5, kNo, kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(takeFlag(c.text), c.flag);
    EXPECT_EQ(scanDecimalInteger(c.text), c.scanned);
    EXPECT_EQ(scanFreeFormatInteger(c.text), c.freeFormat);
    Result<int64_t> issue = forge::parseIssueNumber(c.text);
    EXPECT_EQ(issue ? std::optional<int64_t>(*issue) : kNo, c.issue);
    if (!issue) {
      EXPECT_EQ(issue.error().message(), "issue must be a positive integer, got " + quote(c.text));
    }
    Result<IpNetwork> network = IpNetwork::parse("10.0.0.0/" + c.text);
    EXPECT_EQ(network ? std::optional<int64_t>(network->prefixLength) : kNo, c.prefix);
  }
}

}  // namespace
}  // namespace tolva
