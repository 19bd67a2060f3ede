/*
 * Checks the list that keeps message bodies until a reader takes them, and the function that turns
 * taken bodies into one JSON array. Bodies enter through append, which returns how many older ones
 * it dropped to stay within the limits, and leave together, oldest first, through takeAll.
 * pendingListJson works on the plain vector that takeAll returns, so its cases need no list.
 */
#include "agent/pending_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolva::agent {
namespace {

using Bodies = std::vector<std::string>;

TEST(PendingMessages, TakeAllEmptiesTheListOldestFirst) {
  PendingMessages p;
  p.append("one");
  p.append("");
  p.append("three");
  EXPECT_EQ(p.takeAll(), (Bodies{"one", "", "three"}));
  EXPECT_EQ(p.takeAll(), Bodies{});
  p.append("four");
  EXPECT_EQ(p.takeAll(), Bodies{"four"});
}

TEST(PendingMessages, DropsTheOldestWhenALimitIsReached) {
  PendingMessages byCount({.maxMessages = 3, .maxBytes = 1000});
  EXPECT_EQ(byCount.append("a"), 0u);
  EXPECT_EQ(byCount.append("b"), 0u);
  EXPECT_EQ(byCount.append("c"), 0u);
  EXPECT_EQ(byCount.append("d"), 1u);
  EXPECT_EQ(byCount.takeAll(), (Bodies{"b", "c", "d"}));

  PendingMessages byBytes({.maxMessages = 100, .maxBytes = 10});
  EXPECT_EQ(byBytes.append("12345"), 0u);
  EXPECT_EQ(byBytes.append("678"), 0u);
  EXPECT_EQ(byBytes.append("abcd"), 1u);     // 5+3+4 > 10: the first goes
  // The list holds 678 and abcd, 7 bytes. Another 12 bytes exceed 10 even with both gone, so both
  // are dropped and counted, and the new body stays.
  EXPECT_EQ(byBytes.append("0123456789AB"), 2u);  // larger than the limit alone: kept alone
  EXPECT_EQ(byBytes.takeAll(), (Bodies{"0123456789AB"}));
  EXPECT_EQ(byBytes.append("xyz"), 0u);      // the byte count restarts after a take
  EXPECT_EQ(byBytes.takeAll(), (Bodies{"xyz"}));
}

TEST(PendingMessages, DefaultLimitsAreGenerous) {
  PendingLimits limits;
  EXPECT_EQ(limits.maxMessages, 10000u);
  EXPECT_EQ(limits.maxBytes, 64u * 1024 * 1024);
}

TEST(PendingMessages, ConcurrentAppendsAreAllKept) {
  PendingMessages p;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&p, t] {
      // 8 threads with 200 bodies each make the 1600 expected below, well under the default limit
      // of 10000, so a lower count means a lost append and not a drop.
      for (int i = 0; i < 200; ++i) p.append(std::to_string(t * 1000 + i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(p.takeAll().size(), 1600u);
}

TEST(PendingListJson, ReencodesJsonAndQuotesEverythingElse) {
  struct Case {
    Bodies bodies;
    std::string json;
  };
  // A body counts as JSON when the whole of it is one value: two objects side by side are quoted
  // as a single string.
  const Case cases[] = {
      {{}, "[]"},
      {{R"({ "event" : "dispatch", "issue" : 42 })"}, R"([{"event":"dispatch","issue":42}])"},
      {{R"({"intent":"<b>a & b</b>"})"}, R"([{"intent":"\u003cb\u003ea \u0026 b\u003c/b\u003e"}])"},
      {{"[1, 2]", "\"s\"", "7", "null"}, R"([[1,2],"s",7,null])"},
      // Bodies that are not JSON stay visible as strings and do not hide the rest.
      {{"", R"({"a":1})"}, R"(["",{"a":1}])"},
      {{"plain text\n", R"({"a":1})"}, R"(["plain text\n",{"a":1}])"},
      {{R"({"a":1} {"b":2})"}, R"(["{\"a\":1} {\"b\":2}"])"},
      {{"<&>"}, R"(["\u003c\u0026\u003e"])"},
      {{"bad \xff utf8"}, R"(["bad \ufffd utf8"])"},  // invalid UTF-8 as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pendingListJson(c.bodies), c.json);
  }
}

}  // namespace
}  // namespace tolva::agent
