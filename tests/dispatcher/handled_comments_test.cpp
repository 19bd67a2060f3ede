// A comment the forge gave an id is acted on once, however often it arrives;
// the ids are kept with the state, bounded.
#include "dispatcher/handled_comments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

// An "issue_comment" event on owner/name carrying the forge's comment id.
std::string commentWithId(int64_t issue, const std::string& comment, int64_t id) {
  return "{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":" + std::to_string(issue) +
         ",\"title\":\"Title\",\"user\":\"alice\",\"comment\":\"" + comment +
         "\",\"comment_id\":" + std::to_string(id) + "}";
}

std::vector<std::string> posts(const tolva::testing::FakeSlotClient& slots, const std::string& slot) {
  return slots.messagesTo(slot);
}

TEST(HandledOnce, EachKindOfRequestIsActedOnOnceAndTheRepeatOnlyLogged) {
  struct Case {
    const char* name;
    std::string comment;
    size_t slotMessages;  // to slot-1 after both deliveries
    std::vector<std::string> acks;
  } cases[] = {
      {"a work request", "/claude fix it", 1, {"Picked up by **slot-1** \u2014 I'll get started on: fix it"}},
      {"a stop command", "/claude stop", 0, {"Stopping work on this issue."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tolva::testing::makeTempDir();
    Harness h({{"slot-1", fakeUrl("slot-1")}}, dir + "/state.json");
    EXPECT_EQ(h.deliver(commentWithId(42, c.comment, 7)).status, 200);
    ServerResponse again = h.deliver(commentWithId(42, c.comment, 7));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "");
    EXPECT_TRUE(h.log.contains("dispatcher: comment 7 on issue=42 repo=owner/name already handled"));
    EXPECT_EQ(posts(h.slots, "slot-1").size(), c.slotMessages);
    std::vector<std::string> acks;
    for (const PostedComment& p : h.commenter.comments()) acks.push_back(p.body);
    EXPECT_EQ(acks, c.acks);
  }
}

TEST(HandledOnce, EventsWithoutAnIdAreHandledAsBefore) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  h.deliver(commentWithId(42, "/claude fix it", 0));
  h.deliver(commentWithId(42, "/claude fix it", 0));
  // The second is a follow-up to the same slot, acknowledged again.
  EXPECT_EQ(posts(h.slots, "slot-1").size(), 2u);
  EXPECT_EQ(h.commenter.comments().size(), 2u);
  EXPECT_EQ(h.commenter.comments().at(1).body, "**slot-1** received your follow-up: fix it");
}

// Two deliveries of one comment at the same time (the relay and the
// catch-up): the one that comes second waits for the first to end (its
// acknowledgement included) and is then answered as handled, so that the
// comments after it on its way cannot overtake the first.
TEST(HandledOnce, ASecondDeliveryWhileTheFirstIsInProgressWaitsForItAndIsNotActedOn) {
  Harness h({{"slot-1", fakeUrl("slot-1")}, {"slot-2", fakeUrl("slot-2")}});
  h.slots.hold("slot-1");
  h.slots.hold("slot-2");
  std::thread first([&] { h.deliver(commentWithId(42, "/claude fix it", 7)); });
  ASSERT_TRUE(h.slots.waitUntilHeld("slot-1") || h.slots.waitUntilHeld("slot-2"));
  std::atomic<bool> answered{false};
  ServerResponse again;
  std::thread second([&] {
    again = h.deliver(commentWithId(42, "/claude fix it", 7));
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered) << "answered while the first delivery was still with the slot";
  h.slots.release("slot-1");
  h.slots.release("slot-2");
  first.join();
  second.join();
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(h.log.contains("dispatcher: comment 7 on issue=42 repo=owner/name already handled"));
  EXPECT_EQ(posts(h.slots, "slot-1").size() + posts(h.slots, "slot-2").size(), 1u);
  EXPECT_EQ(h.commenter.comments().size(), 1u);
}

// The catch-up finds the relay's comment 7 in progress and goes on to the
// next comment of the same issue, 8: it is dispatched and acknowledged after
// 7, not before.
TEST(HandledOnce, TheNextCommentOfTheOtherWayWaitsForTheOneInProgress) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  h.slots.hold("slot-1");
  std::thread relay([&] { h.deliver(commentWithId(42, "/claude first", 7)); });
  ASSERT_TRUE(h.slots.waitUntilHeld("slot-1"));
  std::thread catchUp([&] {
    h.deliver(commentWithId(42, "/claude first", 7));
    h.deliver(commentWithId(42, "/claude second", 8));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  h.slots.release("slot-1");
  relay.join();
  catchUp.join();
  std::vector<std::string> acks;
  for (const PostedComment& p : h.commenter.comments()) acks.push_back(p.body);
  EXPECT_EQ(acks, (std::vector<std::string>{"Picked up by **slot-1** \u2014 I'll get started on: first",
                                            "**slot-1** received your follow-up: second"}));
}

// The id is in the same save as the change it caused, and a restarted
// dispatcher still knows it.
TEST(HandledOnce, TheIdIsSavedWithTheAssignmentAndSurvivesARestart) {
  std::string dir = tolva::testing::makeTempDir();
  const std::string path = dir + "/state.json";
  {
    Harness h({{"slot-1", fakeUrl("slot-1")}}, path);
    h.deliver(commentWithId(42, "/claude fix it", 7));
    // All slots busy: queued, with its id.
    h.deliver(commentWithId(43, "/claude other", 8));
    Result<PersistedState> saved = decodeState(tolva::testing::readFile(path));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->slots->at("slot-1").assignedIssue, 42);
    ASSERT_TRUE(saved->queue);
    EXPECT_EQ(saved->queue->size(), 1u);
    EXPECT_EQ(saved->queue->at(0).evt.commentId, 8);
    ASSERT_TRUE(saved->handled);
    ASSERT_EQ(saved->handled->size(), 2u);
    EXPECT_EQ(saved->handled->at(0).id, 7);
    EXPECT_EQ(saved->handled->at(1).id, 8);
    // The new members come after the queue, each entry on one line.
    const std::string text = tolva::testing::readFile(path);
    EXPECT_LT(text.find("\"queue\": ["), text.find("\"handled\": ["));
    EXPECT_NE(text.find("    {\"id\": 7, \"at\": \"2025-03-01T09:15:02Z\"}"), std::string::npos) << text;
  }
  Harness again({{"slot-1", fakeUrl("slot-1")}}, path);
  ASSERT_TRUE(again.dispatcher->load());
  again.deliver(commentWithId(42, "/claude fix it", 7));
  again.deliver(commentWithId(43, "/claude other", 8));
  EXPECT_TRUE(again.log.contains("dispatcher: comment 7 on issue=42 repo=owner/name already handled"));
  EXPECT_TRUE(again.log.contains("dispatcher: comment 8 on issue=43 repo=owner/name already handled"));
  EXPECT_TRUE(again.commenter.comments().empty());
}

// A comment whose handling the shutdown cut off was decided nothing about:
// the relay is told to try again (503) and it is handled when it comes again.
TEST(HandledOnce, ACommentDroppedByTheShutdownIsNotRecorded) {
  std::string dir = tolva::testing::makeTempDir();
  const std::string path = dir + "/state.json";
  {
    Harness h({{"slot-1", fakeUrl("slot-1")}}, path);
    h.dispatcher->beginStop();
    EXPECT_EQ(h.deliver(commentWithId(42, "/claude fix it", 7)).status, 503);
    EXPECT_FALSE(h.dispatcher->commentHandled(7));
  }
  Harness again({{"slot-1", fakeUrl("slot-1")}}, path);
  ASSERT_TRUE(again.dispatcher->load());
  again.deliver(commentWithId(42, "/claude fix it", 7));
  EXPECT_EQ(posts(again.slots, "slot-1").size(), 1u);
}

// Guarded comments (own, refused) are recorded too: the catch-up must not
// take them for requests once their claim is gone.
TEST(HandledOnce, RefusedCommentsAreRecordedAsHandled) {
  // A dispatcher that only acts for bob.
  RecordingCommenter commenter;
  CapturedLog log;
  tolva::testing::FakeSlotClient slots;
  Dispatcher d(DispatcherConfig{.selfUrl = "http://127.0.0.1:18081", .stateFile = "", .allowUsers = {"bob"}},
               SlotTable({{"slot-1", fakeUrl("slot-1")}}),
               DispatcherDeps{commenter, slots, log.logger(), fixedNow});
  events::WakeupEvent e;
  e.event = "issue_comment";
  e.repo = "owner/name";
  e.issue = 42;
  e.user = "alice";
  e.comment = "/claude fix it";
  e.commentId = 9;
  EXPECT_EQ(d.deliver(e), IntakeResult::kIgnored);
  EXPECT_TRUE(d.commentHandled(9));
  EXPECT_EQ(d.deliver(e), IntakeResult::kAlreadyHandled);
  EXPECT_TRUE(slots.calls().empty());
}

TEST(HandledComments, KeepsTheNewestWithinTheLimits) {
  const TimePoint t0(1740816902, 0, 0);
  auto at = [&](int64_t s) { return TimePoint(t0.unixSeconds() + s, 0, 0); };
  {
    SCOPED_TRACE("by count");
    HandledComments h(HandledLimits{.maxEntries = 3, .keep = std::chrono::hours(25)});
    for (int64_t id = 1; id <= 5; ++id) {
      ASSERT_TRUE(h.begin(id));
      h.record(id, at(id));
    }
    EXPECT_FALSE(h.handled(1));
    EXPECT_FALSE(h.handled(2));
    EXPECT_TRUE(h.handled(3));
    EXPECT_TRUE(h.handled(5));
    EXPECT_EQ(h.size(), 3u);
  }
  {
    SCOPED_TRACE("by age");
    HandledComments h(HandledLimits{.maxEntries = 100, .keep = std::chrono::seconds(60)});
    h.begin(1);
    h.record(1, at(0));
    h.begin(2);
    h.record(2, at(30));
    h.begin(3);
    h.record(3, at(61));
    EXPECT_FALSE(h.handled(1));
    EXPECT_TRUE(h.handled(2));
    // Restored entries are judged by their handling time.
    HandledComments restored(HandledLimits{.maxEntries = 100, .keep = std::chrono::seconds(60)});
    restored.restore({{1, at(0)}, {2, at(30)}, {3, at(61)}}, at(95));
    EXPECT_FALSE(restored.handled(1));
    EXPECT_FALSE(restored.handled(2));
    EXPECT_TRUE(restored.handled(3));
  }
  {
    SCOPED_TRACE("in progress, ended without a decision");
    HandledComments h;
    EXPECT_TRUE(h.begin(4));
    EXPECT_FALSE(h.begin(4));
    h.end(4);  // ended without a decision
    EXPECT_FALSE(h.handled(4));
    EXPECT_TRUE(h.begin(4));
  }
}

// The file's bytes for a decoded state.
std::string encodeState(const PersistedState& state) {
  const StateSnapshot snapshot = snapshotOf(state);
  std::string storage, out;
  for (std::string_view piece : snapshotPieces(snapshot, storage)) out += piece;
  return out;
}

TEST(HandledStateFile, NewMembersRoundTripAndAreLeftOutWhenEmpty) {
  PersistedState state;
  state.slots = std::map<std::string, PersistedSlot>{{"slot-1", PersistedSlot{"free", 0, "", TimePoint(), 0}}};
  const std::string plain = encodeState(state);
  EXPECT_EQ(plain,
            "{\n  \"slots\": {\n    \"slot-1\": {\n      \"status\": \"free\",\n      \"assigned_at\": "
            "\"0001-01-01T00:00:00Z\"\n    }\n  },\n  \"queue\": null\n}");
  state.handled = std::vector<HandledComment>{{7, TimePoint(1740816902, 5, 3600)}, {8, TimePoint(1740816903, 0, 0)}};
  state.mark = CatchUpMark{"owner/name", TimePoint(1740816900, 0, 0), {7, 8}};
  const std::string text = encodeState(state);
  EXPECT_EQ(text,
            "{\n  \"slots\": {\n    \"slot-1\": {\n      \"status\": \"free\",\n      \"assigned_at\": "
            "\"0001-01-01T00:00:00Z\"\n    }\n  },\n  \"queue\": null,\n  \"handled\": [\n"
            "    {\"id\": 7, \"at\": \"2025-03-01T08:15:02Z\"},\n    {\"id\": 8, \"at\": \"2025-03-01T08:15:03Z\"}\n"
            "  ],\n  \"catch_up_mark\": {\n    \"repo\": \"owner/name\",\n    \"time\": \"2025-03-01T08:15:00Z\",\n"
            "    \"ids\": [\n      7,\n      8\n    ]\n  }\n}");
  Result<PersistedState> back = decodeState(text);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->handled);
  EXPECT_EQ(back->handled->size(), 2u);
  ASSERT_TRUE(back->mark);
  EXPECT_EQ(back->mark->repo, "owner/name");
  EXPECT_EQ(back->mark->ids, (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(encodeState(*back), text);

  // Members of the wrong type fail the whole file, as the others do.
  for (const char* bad : {R"({"handled": {}})", R"({"handled": [{"id": "7"}]})", R"({"catch_up_mark": []})",
                          R"({"catch_up_mark": {"ids": [1.5]}})", R"({"catch_up_mark": {"time": 5}})"}) {
    EXPECT_FALSE(decodeState(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolva::dispatcher::testing
