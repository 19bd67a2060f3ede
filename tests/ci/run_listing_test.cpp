/*
 * Checks the text layout of the run and task tables, from the two helpers that shape a cell up to
 * whole tables compared byte for byte. A cell is first cut by cutBytes, which counts bytes, and
 * then filled by padRight, which counts characters, so a cell with multi-byte letters may come out
 * shorter than its column before padding. The tests use letters of two bytes to keep these two
 * measures apart.
 */
#include "ci/run_listing.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tolva::ci {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kEnye = "\xC3\xB1";  // ñ, two bytes
// One character of three bytes, so a ref cut to 13 bytes ends up 16 bytes long, over the limit it
// was measured against.
const std::string kEllipsis = "\xE2\x80\xA6";

// Text over the limit keeps limit - 1 bytes and gets the ellipsis. Eight two-byte letters make 16
// bytes, over the 14 of a ref: the 13 bytes kept are six letters and the first byte of the
// seventh.
TEST(RunListing, CutsCountBytes) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"ref of 14 bytes stays whole", "feature/abcdef", kRefMaxBytes, "feature/abcdef"},
      {"ref of 15 bytes keeps 13", "feature/abcdefg", kRefMaxBytes, "feature/abcde" + kEllipsis},
      {"7 two-byte letters are 14 bytes", repeat(kEnye, 7), kRefMaxBytes, repeat(kEnye, 7)},
      {"cut may split a letter", repeat(kEnye, 8), kRefMaxBytes,
       repeat(kEnye, 6) + "\xC3" + kEllipsis},
      {"title of 40 bytes stays whole", std::string(40, 't'), kTitleMaxBytes, std::string(40, 't')},
      {"title of 41 bytes keeps 39", std::string(41, 't'), kTitleMaxBytes,
       std::string(39, 't') + kEllipsis},
      {"multi-byte title", repeat("\xC3\xA9", 21), kTitleMaxBytes,
       repeat("\xC3\xA9", 19) + "\xC3" + kEllipsis},
      {"empty", "", kRefMaxBytes, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cutBytes(c.in, c.limit), c.want) << c.name;
}

TEST(RunListing, PaddingCountsCharacters) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  } cases[] = {
      {"ab", 5, "ab   "},
      {kEnye + kEnye, 4, kEnye + kEnye + "  "},
      {kEllipsis, 2, kEllipsis + " "},
      {"\xC3", 3, "\xC3  "},         // a lone lead byte counts as one
      {"\xE2\x80", 3, "\xE2\x80 "},  // so does each byte of a broken sequence
      {"toolong", 3, "toolong"},     // never cut
  };
  for (const auto& c : cases) EXPECT_EQ(padRight(c.in, c.width), c.want) << c.in;
}

// value() needs a successful parse, so the text must be a valid RFC 3339 time.
TimePoint at(const char* text) { return TimePoint::parseRfc3339(text).value(); }

TEST(RunListing, PrintsRunTable) {
  // The runs cover what bends a row: a missing time, which shows as a dash, values wider than
  // their columns, an empty title, a negative index, and cuts inside a letter.
  const std::vector<WorkflowRun> runs = {
      {.indexInRepo = 862,
       .prettyRef = "main",
       .title = "Fix the build",
       .status = "success",
       .event = "push",
       .created = at("2025-03-01T10:00:00Z"),
       .updated = at("2025-03-01T10:02:03Z")},
      {.indexInRepo = 7,
       .prettyRef = "#42",
       .title = std::string(41, 'x'),
       .status = "waiting_for_approval",  // wider than its column: shifts the line
       .event = "pull_request_target"},
      {.indexInRepo = 1234567,
       .prettyRef = "feature/abcdefg",
       .title = "",
       .status = "failure",
       .event = "push",
       .created = at("2025-03-01T10:00:00Z"),
       .updated = at("2025-03-01T11:02:03Z")},
      {.indexInRepo = -1,
       .prettyRef = repeat(kEnye, 8),
       .title = repeat("\xC3\xA9", 21),
       .status = "running",
       .event = "push"},
  };

  std::ostringstream out;
  printRuns(out, runs);
  // One blank follows a cell even when the cell overflows, so 1234567 pushes its row right by one.
  // The ref of the last run counts 8 characters after the cut, six letters, a lone byte and the
  // ellipsis, and gets 6 blanks to reach 14 before the separating one.
  const std::string want =
      "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + std::string(100, '-') +
      "\n"
      "862    success      2m03s     main           push       Fix the build\n"
      "7      waiting_for_approval -         #42            pull_request_target " +
      std::string(39, 'x') + kEllipsis +
      "\n"
      "1234567 failure      1h02m03s  feature/abcde" +
      kEllipsis +
      " push       \n"
      "-1     running      -         " +
      repeat(kEnye, 6) + "\xC3" + kEllipsis + "       push       " + repeat("\xC3\xA9", 19) +
      "\xC3" + kEllipsis + "\n";
  EXPECT_EQ(out.str(), want);
}

TEST(RunListing, PrintsTaskTable) {
  std::vector<CiTask> tasks(2);
  tasks[0].id = 1326;
  tasks[0].status = "success";
  tasks[0].name = "build (ubuntu)";
  tasks[1].id = 123456789;
  tasks[1].status = "cancelled_by_user";
  tasks[1].name = "lint";

  std::ostringstream out;
  printTaskList(out, tasks);
  // The id column is 8 wide plus a blank, so 1326 is followed by 5 blanks, while the nine digits
  // of 123456789 shift their row. A long status is printed whole, not cut.
  EXPECT_EQ(out.str(), "TASK_ID  STATUS       NAME\n" + std::string(60, '-') +
                           "\n"
                           "1326     success      build (ubuntu)\n"
                           "123456789 cancelled_by_user lint\n");
}

// The printers add no message of their own for an empty list; the header and rule come out
// regardless.
TEST(RunListing, EmptyTablesHaveHeaderAndRule) {
  std::ostringstream runs, tasks;
  printRuns(runs, {});
  printTaskList(tasks, {});
  EXPECT_EQ(runs.str(), "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                            std::string(100, '-') + "\n");
  EXPECT_EQ(tasks.str(), "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n");
}

}  // namespace
}  // namespace tolva::ci
