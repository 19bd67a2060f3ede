/*
 * Checks how a commenter that wraps another one recognises its own comments when they come back as
 * events. Posting a text that contains /claude records repository, issue and body before the text
 * goes to the wrapped commenter; a later claim must match these and the token's login, and uses up
 * one record. Records are dropped by age, count and total size. They can also be written into the
 * state file and restored from it, where age is judged by the wall clock. Recording fakes and
 * hand-moved clocks stand in for the forge and for time.
 */
#include "dispatcher/own_comments.h"

#include <gtest/gtest.h>

#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct ManualClock {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  // The returned function holds a pointer to this object, so moving `now` takes effect at the
  // commenter's next reading. The clock must outlive the commenter, and a copy of it would not be
  // the one being read.
  RememberingCommenter::Clock fn() {
    return [this] { return now; };
  }
};

// The acknowledgement repeats the intent, and this intent contains "/claude". That is what could
// make the dispatcher's own comment look like a new request.
const std::string kAck = "Picked up by **tolva-slot-1** \u2014 I'll get started on: fix /claude thing";

// The rows below run in order against one commenter that holds two equal postings. The rejected
// rows come first and must not use up either of them. The two claims that follow take one each, so
// the last row finds nothing left.
TEST(RememberingCommenter, RecognisesEachPostingOnceUnderTheTokensLogin) {
  RecordingCommenter forgejo;
  FixedTokenLogin login{"ravik"};
  ManualClock clock;
  RememberingCommenter c(forgejo, login, clock.fn());
  ASSERT_TRUE(c.postComment("owner/name", 7, kAck));
  ASSERT_TRUE(c.postComment("owner/name", 7, kAck));  // the same text twice
  EXPECT_EQ(forgejo.comments(), (std::vector<PostedComment>{{"owner/name", 7, kAck}, {"owner/name", 7, kAck}}));

  struct Case {
    std::string name;
    std::string repo;
    int64_t issue;
    std::string body;
    std::string author;
    bool own;
  } cases[] = {
      {"other issue", "owner/name", 8, kAck, "ravik", false},
      {"other repository", "owner/other", 7, kAck, "ravik", false},
      {"other text", "owner/name", 7, "/claude fix /claude thing", "ravik", false},
      {"text with a trailing line break", "owner/name", 7, kAck + "\n", "ravik", false},
      {"a copy by someone else", "owner/name", 7, kAck, "mallory", false},
      {"a copy by no one", "owner/name", 7, kAck, "", false},
      {"first posting", "owner/name", 7, kAck, "ravik", true},
      {"second posting, login in other letter case", "owner/name", 7, kAck, "Ravik", true},
      {"no third posting", "owner/name", 7, kAck, "ravik", false},
  };
  // Matching is exact on repository, issue and body, down to a trailing line break; only the login
  // is compared without regard to letter case.
  for (const Case& k : cases) {
    EXPECT_EQ(c.claimOwnComment(k.repo, k.issue, k.body, k.author), k.own) << k.name;
  }
  // The login was needed only for comments that matched a posting.
  EXPECT_EQ(login.asked(), 4);
}

TEST(RememberingCommenter, NothingIsClaimedWhileTheLoginIsUnknown) {
  RecordingCommenter forgejo;
  FixedTokenLogin login{std::nullopt};
  RememberingCommenter c(forgejo, login);
  ASSERT_TRUE(c.postComment("o/n", 1, kAck));
  // Everything but the login matches here. The refusal must leave the record in place, or the
  // claim after the login is learned would fail.
  EXPECT_FALSE(c.claimOwnComment("o/n", 1, kAck, "ravik"));
  login.set("ravik");  // learned later: the posting is still there
  EXPECT_TRUE(c.claimOwnComment("o/n", 1, kAck, "ravik"));
}

TEST(RememberingCommenter, KeepsOnlyCommandsAndPersistsThemBeforePosting) {
  RecordingCommenter forgejo;
  FixedTokenLogin login{"ravik"};
  RememberingCommenter c(forgejo, login);
  std::vector<size_t> postedWhenPersisted;
  // The callback notes how many comments the forge had received when saving was asked for, which
  // makes the order of saving and posting visible.
  c.persistWith([&] { postedWhenPersisted.push_back(forgejo.comments().size()); });
  // A text without /claude can never be taken for a request.
  ASSERT_TRUE(c.postComment("o/n", 1, "Stopping work on this issue."));
  EXPECT_TRUE(postedWhenPersisted.empty());
  EXPECT_FALSE(c.claimOwnComment("o/n", 1, "Stopping work on this issue.", "ravik"));
  // A failed post is remembered too: a time-out does not prove that Forgejo
  // did not make the comment.
  forgejo.failWith("Post \"https://forge.example/...\": timeout");
  Status st = c.postComment("o/n", 3, kAck);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Post \"https://forge.example/...\": timeout");
  // One entry means one save, since the stop text caused none. Its value 1 counts that stop text
  // alone, so the save came before the acknowledgement was sent. With the opposite order, a crash
  // between the two would leave a comment on the forge that a restarted dispatcher could not
  // recognise.
  EXPECT_EQ(postedWhenPersisted, std::vector<size_t>{1});  // before the second post
  EXPECT_TRUE(c.claimOwnComment("o/n", 3, kAck, "ravik"));
}

// Forgetting affects only what can be claimed later; the posts themselves still go through, which
// the final count of 1 + 4 + 2 = 7 confirms.
TEST(RememberingCommenter, MemoryIsBoundedByAgeCountAndSize) {
  RecordingCommenter forgejo;
  FixedTokenLogin login{"me"};
  ManualClock clock;
  RememberingCommenter c(forgejo, login, clock.fn(), TimePoint::now,
                         RememberingCommenter::Limits{.maxEntries = 3, .maxBytes = 30, .maxAge = std::chrono::seconds(60)});
  // Age: a posting older than a minute is forgotten.
  ASSERT_TRUE(c.postComment("o/n", 1, "/claude old"));
  // Only the steady clock is moved, to 61 seconds against a limit of 60; the wall clock passed
  // beside it keeps running normally.
  clock.now += std::chrono::seconds(61);
  EXPECT_FALSE(c.claimOwnComment("o/n", 1, "/claude old", "me"));
  // Count: the fourth posting pushes out the first.
  for (const char* body : {"/claude a", "/claude b", "/claude c", "/claude d"}) ASSERT_TRUE(c.postComment("o/n", 1, body));
  // Three of these 9-byte bodies make 27 bytes and fit within both limits; the fourth does not.
  // The three successful claims below then empty the memory, so the size check starts from
  // nothing.
  EXPECT_FALSE(c.claimOwnComment("o/n", 1, "/claude a", "me"));
  EXPECT_TRUE(c.claimOwnComment("o/n", 1, "/claude b", "me"));
  EXPECT_TRUE(c.claimOwnComment("o/n", 1, "/claude c", "me"));
  EXPECT_TRUE(c.claimOwnComment("o/n", 1, "/claude d", "me"));
  // Size: bodies beyond 30 bytes in all push out the oldest.
  ASSERT_TRUE(c.postComment("o/n", 1, "/claude 12345678"));
  // Each body has 16 bytes, so two make 32, over the limit of 30, although two entries are fewer
  // than the three allowed. Dropping the older one leaves 16.
  ASSERT_TRUE(c.postComment("o/n", 1, "/claude abcdefgh"));
  EXPECT_FALSE(c.claimOwnComment("o/n", 1, "/claude 12345678", "me"));
  EXPECT_TRUE(c.claimOwnComment("o/n", 1, "/claude abcdefgh", "me"));
  // Everything was posted all the same.
  EXPECT_EQ(forgejo.comments().size(), 7u);
}

TEST(RememberingCommenter, WhatItKeepsComesBackAfterARestart) {
  RecordingCommenter forgejo;
  FixedTokenLogin login{"me"};
  const TimePoint posted(1740816902, 0, 3600);
  TimePoint wallNow = posted;
  // Steady-clock readings mean nothing to a later process, so records carry a wall-clock time for
  // use after a restart. The lambda reads `wallNow` by reference, which lets the test move that
  // time.
  RememberingCommenter before(forgejo, login, Clock::now, [&] { return wallNow; });
  ASSERT_TRUE(before.postComment("o/n", 4, "/claude one"));
  ASSERT_TRUE(before.postComment("o/n", 5, "/claude two"));
  // The remembered records come out as shared strings and go into the snapshot as they are.
  // Encoding and decoding the whole state then checks them the way a real state file would carry
  // them. The oldest posting comes first.
  std::vector<std::shared_ptr<const std::string>> kept = before.rememberedFragments();
  StateSnapshot snapshot;
  snapshot.ownComments = kept;
  auto decoded = decodeState(encodedSnapshot(snapshot));
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_TRUE(decoded->ownComments);
  ASSERT_EQ(decoded->ownComments->size(), 2u);
  EXPECT_EQ((*decoded->ownComments)[0].body, "/claude one");
  EXPECT_TRUE((*decoded->ownComments)[0].postedAt.identical(posted));

  // Restored 59 minutes later: both still there. Older than the hour, or
  // stamped in the future: gone.
  auto restoredAt = [&](int64_t secondsLater) {
    // Each call builds a new commenter, but they all read the one `wallNow`, so a later call also
    // moves the time seen by an earlier instance. The claims on `soon` therefore come before the
    // next call.
    wallNow = TimePoint(posted.unixSeconds() + secondsLater, 0, 0);
    auto after = std::make_unique<RememberingCommenter>(forgejo, login, Clock::now, [&] { return wallNow; });
    after->restore(*decoded->ownComments);
    return after;
  };
  auto soon = restoredAt(59 * 60);
  // The newer posting is claimed first: claims need not follow the order of posting.
  EXPECT_TRUE(soon->claimOwnComment("o/n", 5, "/claude two", "me"));
  EXPECT_TRUE(soon->claimOwnComment("o/n", 4, "/claude one", "me"));
  EXPECT_TRUE(restoredAt(61 * 60)->rememberedFragments().empty());
  EXPECT_TRUE(restoredAt(-10)->rememberedFragments().empty());
}

// A commenter that is not wrapped denies even a text it has just posted, so recognising own
// comments depends on having the RememberingCommenter in between.
TEST(ForgejoCommenter, PlainCommentersKnowNoOwnComments) {
  RecordingCommenter forgejo;
  ASSERT_TRUE(forgejo.postComment("o/n", 1, "/claude x"));
  EXPECT_FALSE(forgejo.claimOwnComment("o/n", 1, "/claude x", "me"));
}

}  // namespace
}  // namespace tolva::dispatcher::testing
