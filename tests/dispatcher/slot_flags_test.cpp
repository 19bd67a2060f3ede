/*
 * Checks how raw --slot values of the form name=URL turn into a list of slot configurations, and
 * which error text a malformed value yields. Both tests hand parseSlotFlags a plain vector of
 * strings and look at the result, which holds either the complete list or a single error.
 */
#include "dispatcher/slot_flags.h"

#include <gtest/gtest.h>

namespace tolva::dispatcher {
namespace {

TEST(ParseSlotFlags, SplitsEachValueAtItsFirstEqualsSign) {
  auto slots = parseSlotFlags({"slot-1=http://127.0.0.1:19999", "x=http://h/p?a=b=c",
                               " sp = http://x ", "slot-1=http://127.0.0.1:20000"});
  ASSERT_TRUE(slots) << slots.error().message();
  ASSERT_EQ(slots->size(), 4u);
  EXPECT_EQ((*slots)[0].name, "slot-1");
  EXPECT_EQ((*slots)[0].url, "http://127.0.0.1:19999");
  EXPECT_EQ((*slots)[1].name, "x");
  // The cut is at the first '=', so both later signs stay in the URL.
  EXPECT_EQ((*slots)[1].url, "http://h/p?a=b=c");
  EXPECT_EQ((*slots)[2].name, " sp ");  // nothing is trimmed
  EXPECT_EQ((*slots)[2].url, " http://x ");
  // Duplicates stay in the list; the slot table keeps the later one.
  EXPECT_EQ((*slots)[3].url, "http://127.0.0.1:20000");
  EXPECT_TRUE(parseSlotFlags({}).has_value());
  EXPECT_TRUE(parseSlotFlags({})->empty());
}

TEST(ParseSlotFlags, RejectsValuesWithoutNameOrUrl) {
  struct Case {
    std::vector<std::string> values;
    std::string error;
  };
  // Name and URL must both be non-empty. The message quotes the value with control characters
  // escaped, so a tab shows as a backslash and a t.
  const Case cases[] = {
      {{"slot-1"}, "invalid --slot \"slot-1\": expected name=URL"},
      {{"=http://127.0.0.1:19999"}, "invalid --slot \"=http://127.0.0.1:19999\": expected name=URL"},
      {{"slot-1="}, "invalid --slot \"slot-1=\": expected name=URL"},
      {{""}, "invalid --slot \"\": expected name=URL"},
      {{"="}, "invalid --slot \"=\": expected name=URL"},
      {{"a\tb"}, "invalid --slot \"a\\tb\": expected name=URL"},
      // The first bad value ends the parse.
      {{"ok=http://x", "bad", "worse"}, "invalid --slot \"bad\": expected name=URL"},
  };
  for (const Case& c : cases) {
    auto slots = parseSlotFlags(c.values);
    ASSERT_FALSE(slots) << c.values.front();
    EXPECT_EQ(slots.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tolva::dispatcher
