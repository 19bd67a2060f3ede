// The catch-up from the forge, against a fake comment listing that behaves
// as Forgejo's: `since` compares the time of the last change, the order is by
// creation, pages of `limit`.
#include "dispatcher/catch_up.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dispatcher_harness.h"
#include "fakes/failure_switch.h"
#include "fakes/settable_clock.h"
#include "fakes/polling.h"

namespace tolva::dispatcher::testing {
namespace {

// Whole seconds after a fixed start, in UTC.
TimePoint at(int64_t s) { return TimePoint(1740816000 + s, 0, 0); }

class FakeListing : public ForgeListing, public tolva::testing::FailureSwitch {
 public:
  struct Listed {
    TimePoint since;
    int page = 0;
    int limit = 0;
  };

  void add(int64_t id, int64_t issue, std::string body, TimePoint created, std::string user = "alice") {
    std::lock_guard lock(mu_);
    RepoComment c;
    c.id = id;
    c.issue = issue;
    c.body = std::move(body);
    c.userLogin = std::move(user);
    c.createdAt = created;
    c.updatedAt = created;
    comments_.push_back(c);
  }
  void edit(int64_t id, TimePoint when) {
    std::lock_guard lock(mu_);
    for (RepoComment& c : comments_) {
      if (c.id == id) c.updatedAt = when;
    }
  }
  void setIssue(int64_t number, IssueState s) {
    std::lock_guard lock(mu_);
    issues_[number] = std::move(s);
  }
  std::vector<Listed> listed() const {
    std::lock_guard lock(mu_);
    return listed_;
  }

  Result<std::vector<RepoComment>> listRepoComments(const std::string& repo, const TimePoint& since, int page,
                                                    int limit) override {
    std::lock_guard lock(mu_);
    listed_.push_back({since, page, limit});
    if (std::string failure = this->failure(); !failure.empty()) return fail(failure);
    EXPECT_EQ(repo, "owner/name");
    std::vector<RepoComment> match;
    for (const RepoComment& c : comments_) {
      if (c.updatedAt.unixSeconds() >= since.unixSeconds()) match.push_back(c);
    }
    std::stable_sort(match.begin(), match.end(), [](const RepoComment& a, const RepoComment& b) {
      if (a.createdAt.unixSeconds() != b.createdAt.unixSeconds()) return a.createdAt.unixSeconds() < b.createdAt.unixSeconds();
      return a.id < b.id;
    });
    const size_t from = static_cast<size_t>((page - 1) * limit);
    if (from >= match.size()) return std::vector<RepoComment>{};
    return std::vector<RepoComment>(match.begin() + static_cast<std::ptrdiff_t>(from),
                                    match.begin() + static_cast<std::ptrdiff_t>(std::min(match.size(), from + limit)));
  }
  Result<IssueState> issueState(const std::string&, int64_t number) override {
    std::lock_guard lock(mu_);
    if (auto it = issues_.find(number); it != issues_.end()) return it->second;
    return IssueState{.state = "open", .pullRequest = false, .merged = false, .title = "Issue " + std::to_string(number)};
  }

 private:
  mutable std::mutex mu_;
  std::vector<RepoComment> comments_;
  std::map<int64_t, IssueState> issues_;
  std::vector<Listed> listed_;
};

// A dispatcher over fake slots with its catch-up, whose clock the test sets.
struct CatchUpHarness {
  explicit CatchUpHarness(std::vector<SlotConfig> slots, std::string stateFile = "",
                          CatchUpConfig config = CatchUpConfig{.repo = "owner/name"})
      : h(std::move(slots), std::move(stateFile)),
        catchUp(*h.dispatcher, forge, h.log.logger(), [this] { return clock(); }, std::move(config)) {}

  TimePoint clock() { return clock_.now(); }
  void setNow(TimePoint t) { clock_.set(t); }
  // Sets the mark, as an earlier run would have left it.
  void markAt(TimePoint t, std::vector<int64_t> ids = {}) {
    h.dispatcher->setCatchUpMark(CatchUpMark{"owner/name", t, std::move(ids)}, false);
  }
  // The issues of the dispatch messages the slots got, in order.
  std::vector<int64_t> dispatchedIssues() const {
    std::vector<int64_t> out;
    for (const auto& call : h.slots.calls()) {
      if (call.op != "post") continue;
      auto v = nlohmann::json::parse(call.message);
      if (v["event"] == "dispatch") out.push_back(v["issue"].get<int64_t>());
    }
    return out;
  }

  Harness h;
  FakeListing forge;
  tolva::testing::SettableClock clock_{at(3600)};
  CatchUp catchUp;
};

TEST(CatchUp, AFirstStartSetsTheMarkToNowAndReplaysNoHistory) {
  std::string dir = tolva::testing::makeTempDir();
  CatchUpHarness c({{"slot-1", fakeUrl("slot-1")}}, dir + "/state.json");
  c.forge.add(1, 42, "/claude old work", at(10));
  c.catchUp.runOnce();
  EXPECT_TRUE(c.forge.listed().empty());
  EXPECT_TRUE(c.dispatchedIssues().empty());
  EXPECT_TRUE(c.h.log.contains("dispatcher: catch-up: first start on repo=owner/name; reading the comments made from "
                               "now on"));
  Result<PersistedState> saved = decodeState(tolva::testing::readFile(dir + "/state.json"));
  ASSERT_TRUE(saved && saved->mark);
  EXPECT_EQ(saved->mark->repo, "owner/name");
  EXPECT_EQ(saved->mark->time, at(3600));
  // A mark for another repository is a first start too.
  c.markAt(at(0));
  c.h.dispatcher->setCatchUpMark(CatchUpMark{"owner/other", at(0), {}}, false);
  c.setNow(at(4000));
  c.catchUp.runOnce();
  EXPECT_EQ(c.h.dispatcher->catchUpMark()->repo, "owner/name");
  EXPECT_EQ(c.h.dispatcher->catchUpMark()->time, at(4000));
  EXPECT_TRUE(c.dispatchedIssues().empty());

  // The next run reads from the mark: a comment made after it is handled.
  c.forge.add(2, 43, "/claude new work", at(4001));
  c.setNow(at(4060));
  c.catchUp.runOnce();
  EXPECT_EQ(c.dispatchedIssues(), std::vector<int64_t>{43});
}

// Every /claude comment since the mark that was not handled is handled as a
// delivery, oldest first, with the issue's title; the mark moves to the
// newest; what comes again later is not handled twice.
TEST(CatchUp, HandlesWhatTheRelayMissedOnceOldestFirst) {
  std::string dir = tolva::testing::makeTempDir();
  CatchUpHarness c({{"slot-1", fakeUrl("slot-1")}, {"slot-2", fakeUrl("slot-2")}, {"slot-3", fakeUrl("slot-3")}},
                   dir + "/state.json");
  c.markAt(at(100), {5});
  c.forge.setIssue(7, IssueState{.state = "open", .pullRequest = true, .merged = false, .title = "The PR"});
  c.forge.add(5, 40, "/claude at the mark", at(100));      // passed by the last run
  c.forge.add(6, 41, "/claude same second", at(100));      // same second, not passed yet
  c.forge.add(9, 7, "please /claude review this", at(150));  // on a pull request
  c.forge.add(8, 42, "no command here", at(120));
  c.forge.add(3, 43, "/claude edited old one", at(50));    // made before the mark, edited after
  c.forge.edit(3, at(200));
  c.forge.add(10, 44, "/claude relay had it", at(160));
  // The relay delivered comment 10.
  c.h.deliver("{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":44,\"user\":\"alice\","
              "\"comment\":\"/claude relay had it\",\"comment_id\":10}");
  c.catchUp.runOnce();

  EXPECT_EQ(c.dispatchedIssues(), (std::vector<int64_t>{44, 41, 7}));
  // The dispatch message carries the title the forge gave.
  const auto toSlots = c.h.slots.calls();
  bool sawTitle = false;
  for (const auto& call : toSlots) sawTitle = sawTitle || call.message.find("\"title\":\"The PR\"") != std::string::npos;
  EXPECT_TRUE(sawTitle);
  EXPECT_TRUE(c.h.log.contains(
      "dispatcher: catch-up: handled comment 6 on issue=41 repo=owner/name (not delivered by the relay)"));
  EXPECT_TRUE(c.h.log.contains(
      "dispatcher: catch-up: handled comment 9 on issue=7 repo=owner/name (not delivered by the relay)"));
  const auto mark = c.h.dispatcher->catchUpMark();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->time, at(160));
  EXPECT_EQ(mark->ids, std::vector<int64_t>{10});
  // Asked since the mark, from page 1.
  ASSERT_FALSE(c.forge.listed().empty());
  EXPECT_EQ(c.forge.listed().front().since, at(100));
  EXPECT_EQ(c.forge.listed().front().page, 1);
  EXPECT_EQ(c.forge.listed().front().limit, 50);
  // Counted for the operator: GET /catch-up (404 while the dispatcher runs
  // no catch-up).
  EXPECT_EQ(c.h.request("/catch-up", "GET").status, 404);
  c.h.dispatcher->showCatchUp();
  EXPECT_EQ(c.h.request("/catch-up", "GET").body, "{\"caught_up\":2,\"mark\":\"2025-03-01T08:02:40Z\"}\n");
  // Three acknowledgements in all (the relay's one and the two caught up).
  EXPECT_EQ(c.h.commenter.comments().size(), 3u);

  // The next run finds nothing new; a delivery of a caught-up comment
  // through the relay afterwards is only logged.
  c.catchUp.runOnce();
  c.h.deliver("{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":41,\"user\":\"alice\","
              "\"comment\":\"/claude same second\",\"comment_id\":6}");
  EXPECT_EQ(c.dispatchedIssues().size(), 3u);
  EXPECT_EQ(c.h.commenter.comments().size(), 3u);
  EXPECT_TRUE(c.h.log.contains("dispatcher: comment 6 on issue=41 repo=owner/name already handled"));
  // And the mark survives in the state file.
  Result<PersistedState> saved = decodeState(tolva::testing::readFile(dir + "/state.json"));
  ASSERT_TRUE(saved && saved->mark);
  EXPECT_EQ(saved->mark->time, at(160));
}

TEST(CatchUp, ARequestOlderThanTheWindowIsLoggedAndRecordedNotDispatched) {
  CatchUpHarness c({{"slot-1", fakeUrl("slot-1")}}, "",
                   CatchUpConfig{.repo = "owner/name", .window = std::chrono::hours(24)});
  c.markAt(at(0));
  c.forge.add(1, 42, "/claude from yesterday", at(10), "bob");
  c.forge.add(2, 43, "/claude recent", at(20 + 24 * 3600));
  c.setNow(at(30 + 24 * 3600));
  c.catchUp.runOnce();
  EXPECT_EQ(c.dispatchedIssues(), std::vector<int64_t>{43});
  EXPECT_TRUE(c.h.log.contains("dispatcher: catch-up: request on issue=42 repo=owner/name from bob is older than "
                               "the catch-up window; not dispatched"));
  EXPECT_TRUE(c.h.dispatcher->commentHandled(1));
  // A later look at the same comment (an edit brings it back) says nothing more.
  c.markAt(at(0));
  const size_t lines = c.h.log.lines().size();
  c.catchUp.runOnce();
  EXPECT_EQ(c.h.log.lines().size(), lines);
}

// One run reads a bounded number of pages; the next goes on from the mark.
TEST(CatchUp, ReadsAtMostItsPagesAndGoesOnAtTheNextRun) {
  CatchUpHarness c({{"slot-1", fakeUrl("slot-1")}}, "",
                   CatchUpConfig{.repo = "owner/name", .maxPages = 2, .pageSize = 5});
  c.markAt(at(0));
  // All on one issue: the first is assigned, the rest are follow-ups.
  for (int64_t i = 1; i <= 13; ++i) c.forge.add(i, 42, "/claude step " + std::to_string(i), at(i));
  c.catchUp.runOnce();
  EXPECT_EQ(c.dispatchedIssues().size(), 10u);
  EXPECT_EQ(c.forge.listed().size(), 2u);
  EXPECT_EQ(c.h.dispatcher->catchUpMark()->time, at(10));
  c.catchUp.runOnce();
  EXPECT_EQ(c.dispatchedIssues().size(), 13u);
  EXPECT_EQ(c.forge.listed().at(2).since, at(10));
  // In the order made: the intents of the messages follow the comments.
  std::vector<std::string> intents;
  for (const auto& call : c.h.slots.calls()) {
    if (call.op == "post") intents.push_back(nlohmann::json::parse(call.message)["intent"]);
  }
  for (size_t i = 0; i < intents.size(); ++i) EXPECT_EQ(intents[i], "step " + std::to_string(i + 1));
}

TEST(CatchUp, AFailedListingLeavesTheMarkWhereItWas) {
  CatchUpHarness c({{"slot-1", fakeUrl("slot-1")}});
  c.markAt(at(0));
  c.forge.add(1, 42, "/claude work", at(10));
  c.forge.failWith("Forgejo returned HTTP 500: boom");
  c.catchUp.runOnce();
  EXPECT_TRUE(c.h.log.contains(
      "dispatcher: catch-up: reading the comments of repo=owner/name failed: Forgejo returned HTTP 500: boom"));
  EXPECT_EQ(c.h.dispatcher->catchUpMark()->time, at(0));
  c.forge.failWith("");
  c.catchUp.runOnce();
  EXPECT_EQ(c.dispatchedIssues(), std::vector<int64_t>{42});
}

// A shutdown during a run: the comment cut off is read again by the next run.
TEST(CatchUp, TheShutdownStopsARunBeforeTheMarkPassesWhatWasNotDecided) {
  CatchUpHarness c({{"slot-1", fakeUrl("slot-1")}});
  c.markAt(at(0));
  c.forge.add(1, 42, "/claude work", at(10));
  c.h.dispatcher->beginStop();
  c.catchUp.runOnce();
  EXPECT_TRUE(c.dispatchedIssues().empty());
  EXPECT_EQ(c.h.dispatcher->catchUpMark()->time, at(0));
  EXPECT_FALSE(c.h.dispatcher->commentHandled(1));
}

// A busy slot's pull request that was closed while the relay did not deliver
// the event gets its stop; an issue closed, or a pull request closed before
// the slot took the work, does not.
TEST(CatchUp, StopsTheSlotsOfPullRequestsClosedWhileAway) {
  const TimePoint assigned = fixedNow();  // the harness's assignment time
  auto later = TimePoint(assigned.unixSeconds() + 60, 0, 0);
  auto earlier = TimePoint(assigned.unixSeconds() - 60, 0, 0);
  struct Case {
    const char* name;
    IssueState state;
    bool stopped;
  } cases[] = {
      {"a pull request merged after the assignment",
       IssueState{.state = "closed", .pullRequest = true, .merged = true, .title = "", .closedAt = later}, true},
      {"a pull request closed after the assignment",
       IssueState{.state = "closed", .pullRequest = true, .merged = false, .title = "", .closedAt = later}, true},
      {"an open pull request", IssueState{.state = "open", .pullRequest = true, .merged = false}, false},
      {"a closed issue", IssueState{.state = "closed", .pullRequest = false, .merged = false, .title = "", .closedAt = later},
       false},
      {"a pull request closed before the work was asked for",
       IssueState{.state = "closed", .pullRequest = true, .merged = false, .title = "", .closedAt = earlier}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CatchUpHarness c({{"slot-1", fakeUrl("slot-1")}});
    c.markAt(at(0));
    c.h.deliver(commentEvent(7, "/claude work on the PR"));
    ASSERT_EQ(c.h.slot("slot-1").status, "busy");
    c.forge.setIssue(7, k.state);
    c.catchUp.runOnce();
    EXPECT_EQ(c.h.slot("slot-1").status, k.stopped ? "free" : "busy");
    const auto messages = c.h.slots.messagesTo("slot-1");
    EXPECT_EQ(messages.back() == "{\"event\":\"stop\",\"issue\":7,\"repo\":\"owner/name\"}", k.stopped);
  }
}

TEST(CatchUp, BackgroundRunsStartAtOnceAndStopPromptly) {
  CatchUpHarness c({{"slot-1", fakeUrl("slot-1")}}, "",
                   CatchUpConfig{.repo = "owner/name", .interval = std::chrono::milliseconds(20)});
  c.markAt(at(0));
  c.catchUp.start();
  c.forge.add(1, 42, "/claude work", at(10));
  ASSERT_TRUE(tolva::testing::eventually([&] { return c.dispatchedIssues().size() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  c.catchUp.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(c.dispatchedIssues().size(), 1u);
}

TEST(DurationText, ParsesHoursMinutesAndSeconds) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"24h", 86400}, {"90m", 5400}, {"1h30m", 5400}, {"45s", 45}, {"0", 0}, {"1h0m5s", 3605},
      {"", std::nullopt}, {"24", std::nullopt}, {"h", std::nullopt}, {"-1h", std::nullopt},
      {"1d", std::nullopt}, {"1.5h", std::nullopt}, {"99999999999999999999h", std::nullopt},
      {"24h ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::chrono::seconds> got = parseDurationText(c.text);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
  EXPECT_EQ(parseDurationText("2x").error().message(),
            "invalid duration \"2x\": expected a number with a unit, such as 24h, 90m or 1h30m");
}

}  // namespace
}  // namespace tolva::dispatcher::testing
