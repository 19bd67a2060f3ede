// `/claude` written in a review of a pull request, through the real binaries:
// Forgejo's review webhook goes through the relay to the dispatcher, which
// hands it to the slot that opened the pull request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "workstation_stack.h"

namespace tolva::app {
namespace {

using namespace std::chrono_literals;
using namespace tolva::app::testing;
using namespace tolva::testing;

TEST(ReviewEndToEnd, ClaudeInAReviewReachesTheSlotThatOpenedThePullRequest) {
  testing::runInside("ReviewEndToEndInNamespace.ClaudeInAReviewReachesTheSlotThatOpenedThePullRequest");
}

TEST(ReviewEndToEndInNamespace, ClaudeInAReviewReachesTheSlotThatOpenedThePullRequest) {
  if (!tolva::testing::insidePrivateNetwork()) {
    GTEST_SKIP() << "runs only inside the private network namespace that its outer test makes";
  }
  tolva::testing::setUpPrivateNetwork({"10.77.0.2"});
  WorkstationStack ws("tolva-review-e2e");
  ws.permits(kRepo, "alice", "write");
  ws.permits(kRepo, "erin", "write");
  ws.startRelay();
  for (int n : {1, 2}) ws.startListener(n, {"--issue", std::to_string(900 + n), "--events", "dispatch"});
  ws.startDispatcher(2, {"--require-permission", "write"});
  ASSERT_FALSE(HasFailure());
  auto dispatchesIn = [&](int n) { return testing::wakeups(ws.slotLog(n), "dispatch"); };

  // Slot 1 takes issue 40, so issue 42 goes to slot 2, which opens pull
  // request 57 for it and is done; then slot 1 is done too.
  ASSERT_EQ(ws.deliver(tolva::testing::commentCreated(kRepo, 40, "Cache", "alice", "/claude add a cache"), "c-1").status,
            200);
  ASSERT_TRUE(eventually([&] { return dispatchesIn(1).size() == 1; })) << ws.dispatcher->err();
  ASSERT_EQ(ws.deliver(tolva::testing::commentCreated(kRepo, 42, "Crash", "alice", "/claude fix the crash"), "c-2").status,
            200);
  ASSERT_TRUE(eventually([&] { return dispatchesIn(2).size() == 1; })) << ws.dispatcher->err();
  EXPECT_EQ(dispatchesIn(2)[0].value("issue", int64_t{0}), 42);
  auto opened = ws.inSlot(2, {"agent", "opened-pr", "57"});
  ASSERT_EQ(opened.exitCode, 0) << opened.err;
  for (int n : {2, 1}) {
    auto done = ws.inSlot(n, {"agent", "done"});
    ASSERT_EQ(done.exitCode, 0) << done.err;
  }
  ASSERT_TRUE(eventually([&] {
    return testing::get(kDispatcher + "/slots").body.find("busy") == std::string::npos;
  })) << testing::get(kDispatcher + "/slots").body;
  EXPECT_NE(testing::get(kDispatcher + "/slots").body.find("57"), std::string::npos)
      << testing::get(kDispatcher + "/slots").body;
  const size_t acknowledgedBefore = ws.commentsOn(kRepo, 57);

  // The review, with its request in the review's own text.
  auto sent = ws.deliver(tolva::testing::reviewSubmitted(kRepo, 57, "Fix the crash", "erin", "comment",
                                                         "/claude address these comments"),
                         "r-1");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, "pull_request_review_comment for 1 registration URL(s)\n");
  ASSERT_TRUE(eventually([&] { return dispatchesIn(2).size() == 2; }))
      << ws.dispatcher->err() << "\n" << tolva::testing::readFile(ws.slotLog(2));
  const nlohmann::json line = dispatchesIn(2)[1];
  EXPECT_EQ(line.value("issue", int64_t{0}), 57) << line.dump();
  EXPECT_EQ(line.value("intent", ""), "address these comments") << line.dump();
  EXPECT_EQ(line.value("user", ""), "erin") << line.dump();
  EXPECT_EQ(line.value("repo", ""), kRepo) << line.dump();
  EXPECT_TRUE(eventually([&] { return ws.commentsOn(kRepo, 57) == acknowledgedBefore + 1; }))
      << ws.dispatcher->err();
  // Slot 1, free and first in line, got nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dispatchesIn(1).size(), 1u) << tolva::testing::readFile(ws.slotLog(1));

  // A review that asks for changes, while slot 2 works on the pull request:
  // the request follows it there too.
  sent = ws.deliver(tolva::testing::reviewSubmitted(kRepo, 57, "Fix the crash", "erin", "rejected",
                                                    "/claude rename the flag"),
                    "r-2");
  EXPECT_EQ(sent.body, "pull_request_review_rejected for 1 registration URL(s)\n");
  ASSERT_TRUE(eventually([&] { return dispatchesIn(2).size() == 3; }))
      << ws.dispatcher->err() << "\n" << tolva::testing::readFile(ws.slotLog(2));
  EXPECT_EQ(dispatchesIn(2)[2].value("intent", ""), "rename the flag") << dispatchesIn(2)[2].dump();
  EXPECT_EQ(dispatchesIn(1).size(), 1u) << tolva::testing::readFile(ws.slotLog(1));

  if (HasFailure()) {
    ADD_FAILURE() << "relay:\n" << ws.relay->err() << "\ndispatcher:\n" << ws.dispatcher->err();
  }
}

}  // namespace
}  // namespace tolva::app
