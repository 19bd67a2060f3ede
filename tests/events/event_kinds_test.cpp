#include "events/event_kinds.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolva::events {
namespace {

// Names are how kinds travel: each one reads back as its own kind, and no two
// rows share a name.
TEST(EventKinds, EachNameReadsBackAsItsKind) {
  std::set<std::string_view> names;
  for (const EventKindInfo& k : eventKinds()) {
    EXPECT_FALSE(k.name.empty());
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    EXPECT_EQ(kindOf(k.name), k.kind) << k.name;
    EXPECT_EQ(nameOf(k.kind), k.name);
    EXPECT_EQ(&infoOf(k.kind), &k) << k.name;
    EXPECT_EQ(&kindNamed(k.name), &k) << k.name;
  }
}

TEST(EventKinds, OtherValuesAreUnknownAndIgnored) {
  for (std::string_view name : {"", "push", "Issue_comment", "issue_comment ", "ISSUE_COMMENT", "action_run_success"}) {
    EXPECT_EQ(kindOf(name), EventKind::kUnknown) << name;
  }
  EXPECT_EQ(nameOf(EventKind::kUnknown), "");
  EXPECT_EQ(infoOf(EventKind::kUnknown).handling, Handling::kIgnore);
  EXPECT_EQ(infoOf(EventKind::kUnknown).waits, Waits::kNever);
  EXPECT_FALSE(carriesClaude(EventKind::kUnknown));
}

// A kind that can make the dispatcher call a slot or Forgejo must never be
// answered on the I/O thread, and one that is only logged never waits.
TEST(EventKinds, WaitingFollowsHandling) {
  for (const EventKindInfo& k : eventKinds()) {
    switch (k.handling) {
      case Handling::kClaudeCommand:
        EXPECT_EQ(k.waits, Waits::kWithCommand) << k.name;
        break;
      case Handling::kStopIssue:
        EXPECT_EQ(k.waits, Waits::kAlways) << k.name;
        break;
      case Handling::kIgnore:
      case Handling::kNoteRun:
        EXPECT_EQ(k.waits, Waits::kNever) << k.name;
        break;
    }
  }
}

}  // namespace
}  // namespace tolva::events
