/*
 * Exercises the parser of --slot name=URL values, first directly and then through the dispatcher
 * command line. The direct tests compare names, URLs and whole error texts, so the wording of the
 * messages is pinned here. The last test starts the program as a child process with bad values and
 * checks its exit code, its last error line and that the relay got no request.
 */
#include "dispatcher/slot_flags.h"

#include <gtest/gtest.h>

#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"

namespace tolva::dispatcher {
namespace {

TEST(ParseSlotFlags, SplitsEachValueAtItsFirstEqualsSign) {
  auto slots = parseSlotFlags({"slot-1=http://127.0.0.1:19999", "x=http://h/p?a=b=c",
                               " sp =http://x", "slot-2=https://user@[::1]:20000/"});
  // ASSERT rather than EXPECT, since the lines below read the list and index four entries.
  ASSERT_TRUE(slots) << slots.error().message();
  ASSERT_EQ(slots->size(), 4u);
  EXPECT_EQ((*slots)[0].name, "slot-1");
  EXPECT_EQ((*slots)[0].url, "http://127.0.0.1:19999");
  EXPECT_EQ((*slots)[1].name, "x");
  EXPECT_EQ((*slots)[1].url, "http://h/p?a=b=c");
  EXPECT_EQ((*slots)[2].name, " sp ");  // nothing is trimmed
  EXPECT_EQ((*slots)[2].url, "http://x");
  EXPECT_EQ((*slots)[3].url, "https://user@[::1]:20000/");
  // No --slot at all is a success with an empty list, not an error.
  EXPECT_TRUE(parseSlotFlags({}).has_value());
  EXPECT_TRUE(parseSlotFlags({})->empty());
}

TEST(ParseSlotFlags, RejectsValuesWithoutNameOrUrl) {
  struct Case {
    std::vector<std::string> values;
    std::string error;
  };
  // The name=URL shape is judged before the URL, so "slot-1=" gets the shape message although its
  // URL is also without a host. A real tab in the value is shown escaped, as a backslash and a
  // letter.
  const Case cases[] = {
      {{"slot-1"}, "invalid --slot \"slot-1\": expected name=URL"},
      {{"=http://127.0.0.1:19999"}, "invalid --slot \"=http://127.0.0.1:19999\": expected name=URL"},
      {{"slot-1="}, "invalid --slot \"slot-1=\": expected name=URL"},
      {{""}, "invalid --slot \"\": expected name=URL"},
      {{"="}, "invalid --slot \"=\": expected name=URL"},
      {{"a\tb"}, "invalid --slot \"a\\tb\": expected name=URL"},
      // The first bad value ends the parse.
      {{"ok=http://x", "bad", "worse"}, "invalid --slot \"bad\": expected name=URL"},
      // A URL that no listener can have.
      {{"a=ftp://nowhere"}, "invalid --slot \"a=ftp://nowhere\": the URL must be http:// or https:// with a host"},
      {{"a=127.0.0.1:19999"},
       "invalid --slot \"a=127.0.0.1:19999\": the URL must be http:// or https:// with a host"},
      {{"a=http://"}, "invalid --slot \"a=http://\": the URL must be http:// or https:// with a host"},
      {{"a=http://:19999/"}, "invalid --slot \"a=http://:19999/\": the URL must be http:// or https:// with a host"},
      {{"a=https://user@/x"}, "invalid --slot \"a=https://user@/x\": the URL must be http:// or https:// with a host"},
      {{"a= http://x"}, "invalid --slot \"a= http://x\": the URL must be http:// or https:// with a host"},
      // The same name twice would lose the first slot without a word.
      {{"a=http://127.0.0.1:19999", "b=http://127.0.0.1:20000", "a=http://127.0.0.1:20001"},
       "duplicate --slot name \"a\""},
  };
  for (const Case& c : cases) {
    auto slots = parseSlotFlags(c.values);
    ASSERT_FALSE(slots) << c.values.front();
    EXPECT_EQ(slots.error().message(), c.error);
  }
}

// Through the binary: the service does not start, registers nothing, and
// says which value is wrong.
TEST(ParseSlotFlags, DispatcherRunRefusesABadSlotBeforeRegistering) {
  // One relay serves all the child processes, so the single check after the loop covers every run.
  tolva::testing::RecordingServer relay;
  struct Case {
    std::vector<std::string> slots;
    std::string error;
  } cases[] = {
      {{"a=ftp://nowhere"}, "invalid --slot \"a=ftp://nowhere\": the URL must be http:// or https:// with a host"},
      {{"a=http://127.0.0.1:19999", "a=http://127.0.0.1:20000"}, "duplicate --slot name \"a\""},
      {{"a"}, "invalid --slot \"a\": expected name=URL"},
  };
  for (const Case& c : cases) {
    // All arguments but the slots are the same in each case, so a different message can come only
    // from them.
    std::vector<std::string> args = {"dispatcher", "run", "--relay", relay.baseUrl(), "--forgejo-token", "tok",
                                     "--state-file", "", "--port", "18555"};
    for (const std::string& v : c.slots) {
      args.push_back("--slot");
      args.push_back(v);
    }
    tolva::testing::ChildResult r = tolva::testing::runChild({.args = args});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.lastErrLine(), c.error);
  }
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
}  // namespace tolva::dispatcher
