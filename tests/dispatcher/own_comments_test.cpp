#include "dispatcher/own_comments.h"

#include <gtest/gtest.h>

#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct ManualClock {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  RememberingCommenter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(RememberingCommenter, PostsThroughAndRecognisesEachPostingOnce) {
  RecordingCommenter forgejo;
  ManualClock clock;
  RememberingCommenter c(forgejo, clock.fn());
  const std::string ack = "Picked up by **tolva-slot-1** \u2014 I'll get started on: fix /claude thing";
  ASSERT_TRUE(c.postComment("owner/name", 7, ack));
  ASSERT_TRUE(c.postComment("owner/name", 7, ack));  // the same text twice
  EXPECT_EQ(forgejo.comments(), (std::vector<PostedComment>{{"owner/name", 7, ack}, {"owner/name", 7, ack}}));

  struct Case {
    std::string name;
    std::string repo;
    int64_t issue;
    std::string body;
    bool own;
  } cases[] = {
      {"other issue", "owner/name", 8, ack, false},
      {"other repository", "owner/other", 7, ack, false},
      {"other text", "owner/name", 7, "/claude fix /claude thing", false},
      {"text with a trailing line break", "owner/name", 7, ack + "\n", false},
      {"first posting", "owner/name", 7, ack, true},
      {"second posting", "owner/name", 7, ack, true},
      {"no third posting", "owner/name", 7, ack, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.claimOwnComment(k.repo, k.issue, k.body), k.own) << k.name;
  }
}

TEST(RememberingCommenter, AFailedPostIsStillRemembered) {
  // A time-out does not prove that Forgejo did not make the comment.
  RecordingCommenter forgejo;
  forgejo.failWith("Post \"https://forge.example/...\": timeout");
  RememberingCommenter c(forgejo);
  Status st = c.postComment("owner/name", 3, "Stopping work on this issue.");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Post \"https://forge.example/...\": timeout");
  EXPECT_TRUE(c.claimOwnComment("owner/name", 3, "Stopping work on this issue."));
}

TEST(RememberingCommenter, MemoryIsBoundedByAgeCountAndSize) {
  RecordingCommenter forgejo;
  ManualClock clock;
  RememberingCommenter c(forgejo, clock.fn(),
                         RememberingCommenter::Limits{.maxEntries = 3, .maxBytes = 10, .maxAge = std::chrono::seconds(60)});
  // Age: a posting older than a minute is forgotten.
  ASSERT_TRUE(c.postComment("o/n", 1, "old"));
  clock.now += std::chrono::seconds(61);
  EXPECT_FALSE(c.claimOwnComment("o/n", 1, "old"));
  // Count: the fourth posting pushes out the first.
  for (const char* body : {"a", "b", "c", "d"}) ASSERT_TRUE(c.postComment("o/n", 1, body));
  EXPECT_FALSE(c.claimOwnComment("o/n", 1, "a"));
  EXPECT_TRUE(c.claimOwnComment("o/n", 1, "b"));
  EXPECT_TRUE(c.claimOwnComment("o/n", 1, "c"));
  EXPECT_TRUE(c.claimOwnComment("o/n", 1, "d"));
  // Size: bodies beyond 10 bytes in all push out the oldest.
  ASSERT_TRUE(c.postComment("o/n", 1, "123456"));
  ASSERT_TRUE(c.postComment("o/n", 1, "abcdef"));
  EXPECT_FALSE(c.claimOwnComment("o/n", 1, "123456"));
  EXPECT_TRUE(c.claimOwnComment("o/n", 1, "abcdef"));
  // Everything was posted all the same.
  EXPECT_EQ(forgejo.comments().size(), 7u);
}

TEST(ForgejoCommenter, PlainCommentersKnowNoOwnComments) {
  RecordingCommenter forgejo;
  ASSERT_TRUE(forgejo.postComment("o/n", 1, "x"));
  EXPECT_FALSE(forgejo.claimOwnComment("o/n", 1, "x"));
}

}  // namespace
}  // namespace tolva::dispatcher::testing
