/*
 * Checks how tasksForRun gathers the tasks of one run from a task listing that it reads page by
 * page, newest first, and filters by run number. The helpers build page URLs and JSON pages from
 * compact groups of run numbers, so a case can place the wanted run anywhere and count the
 * requests made. Much of the file is about when paging stops: too early loses tasks, too late
 * wastes requests. A failed page makes the whole call fail instead of returning what was read
 * before it.
 */
#include "ci/tasks.h"

#include <gtest/gtest.h>

#include "fakes/forge_test_world.h"

namespace tolva::ci {
namespace {

using testing::RoutedHttpClient;

std::string pageUrl(int page) {
  return "https://forge.test/api/v1/repos/ravik/tolva/actions/tasks?limit=50&page=" +
         std::to_string(page);
}

// A page of tasks with the given run numbers; task ids count down from
// `firstId`; "total_count" is `total` (left out when negative).
std::string page(const std::vector<int64_t>& runNumbers, int64_t firstId, int64_t total = 9999) {
  std::string body = "{\"workflow_runs\":[";
  for (size_t i = 0; i < runNumbers.size(); ++i) {
    if (i > 0) body += ",";
    body += "{\"id\":" + std::to_string(firstId - static_cast<int64_t>(i)) +
            ",\"name\":\"job\",\"run_number\":" + std::to_string(runNumbers[i]) +
            ",\"status\":\"success\",\"head_branch\":\"main\",\"display_title\":\"t\"}";
  }
  body += "]";
  // The default total of 9999 is far above what the cases supply, so it tells the reader that more
  // rows remain, and another rule has to end the search.
  if (total >= 0) body += ",\"total_count\":" + std::to_string(total);
  return body + "}";
}

// Expands groups into one entry per task: {{501, 2}, {499, 1}} becomes 501, 501, 499. The insert
// call takes the count first and the value second.
std::vector<int64_t> runs(std::initializer_list<std::pair<int64_t, int>> groups) {
  std::vector<int64_t> out;
  for (auto [run, n] : groups) out.insert(out.end(), n, run);
  return out;
}

// The wanted run is 500 throughout. Paging ends on an empty page, once the rows read reach
// total_count, on a page under 50 rows without a total, or when a page's last run is more than 100
// below the wanted one. So a last run of 399 stops and 400 goes on. In the capped case 20 + 20 + 5
// rows reach the total of 45 after three requests, although no page is full.
TEST(Tasks, PagingStopRules) {
  struct Case {
    const char* name;
    std::vector<std::string> pages;  // page 1, 2, ...; later pages answer 404
    size_t wantRequests;
    std::vector<int64_t> wantIds;
  } cases[] = {
      {"empty first page", {page({}, 0)}, 1, {}},
      {"short page that completes total_count ends the search",
       {page(runs({{501, 2}, {500, 2}, {499, 1}}), 100, 5), page(runs({{500, 50}}), 50)},
       1,
       {98, 97}},
      {"short page without total_count ends the search",
       {page(runs({{501, 2}, {500, 2}, {499, 1}}), 100, -1), page(runs({{500, 50}}), 50)},
       1,
       {98, 97}},
      {"page capped by the server below 50 while total_count says more remain goes on",
       {page(runs({{501, 10}, {500, 10}}), 100, 45), page(runs({{500, 20}}), 80, 45),
        page(runs({{500, 5}}), 60, 45)},
       3,
       {90, 89, 88, 87, 86, 85, 84, 83, 82, 81, 80, 79, 78, 77, 76, 75, 74, 73, 72, 71, 70, 69,
        68, 67, 66, 65, 64, 63, 62, 61, 60, 59, 58, 57, 56}},
      {"empty page after a full one",
       {page(runs({{500, 3}, {499, 47}}), 1000), page({}, 0)},
       2,
       {1000, 999, 998}},
      {"full page ending more than 100 runs below stops",
       {page(runs({{500, 1}, {399, 49}}), 1000), page(runs({{500, 50}}), 900)},
       1,
       {1000}},
      {"full page ending exactly 100 below goes on",
       {page(runs({{500, 1}, {400, 49}}), 1000), page(runs({{500, 1}, {300, 1}}), 900, 52)},
       2,
       {1000, 900}},
      {"newer runs first, then the wanted run across pages",
       {page(runs({{505, 50}}), 5000), page(runs({{505, 10}, {500, 40}}), 4000),
        page(runs({{500, 5}, {498, 45}}), 3000), page(runs({{497, 3}}), 2000, 153)},
       4,
       {}},
  };
  // The wanted ids of the last case: 40 from page 2, 5 from page 3.
  for (int64_t id = 3990; id > 3950; --id) cases[7].wantIds.push_back(id);
  // Index 7 is the position of the last case, so a case added before it has to move these indexes
  // too. Ids count down from 3000 on page 3, where the first five rows belong to run 500.
  for (int64_t id = 3000; id > 2995; --id) cases[7].wantIds.push_back(id);

  for (const auto& c : cases) {
    RoutedHttpClient http;
    // Some cases register one page more than should be read; if it were requested, the request
    // count, and often the ids, would differ.
    for (size_t i = 0; i < c.pages.size(); ++i) http.reply(pageUrl(int(i) + 1), 200, c.pages[i]);
    auto tasks = tasksForRun(CiRepo::onHost("forge.test", "ravik/tolva", "t", &http), 500);
    ASSERT_TRUE(tasks.has_value()) << c.name << ": " << tasks.error().message();
    EXPECT_EQ(http.sent.size(), c.wantRequests) << c.name;
    std::vector<int64_t> got;
    for (const auto& t : *tasks) got.push_back(t.id);
    EXPECT_EQ(got, c.wantIds) << c.name;
    for (size_t i = 0; i < http.sent.size(); ++i) EXPECT_EQ(http.sent[i].url, pageUrl(int(i) + 1));
  }
}

// Twelve full pages of the wanted run leave no other reason to stop, so this isolates the limit of
// ten. Reaching it is a success with the 10 * 50 = 500 tasks read so far, not an error.
TEST(Tasks, ReadsAtMostTenPages) {
  RoutedHttpClient http;
  for (int p = 1; p <= 12; ++p) http.reply(pageUrl(p), 200, page(runs({{500, 50}}), p * 100));
  auto tasks = tasksForRun(CiRepo::onHost("forge.test", "ravik/tolva", "t", &http), 500);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(http.sent.size(), 10u);
  EXPECT_EQ(tasks->size(), 500u);
  EXPECT_EQ(tasks->back().id, 1000 - 49);  // the last task of page 10
}

TEST(Tasks, DecodesAllFields) {
  RoutedHttpClient http;
  // The `json` delimiter is needed because the task name puts a parenthesis right before a quote,
  // which would end a plain raw string.
  http.reply(pageUrl(1), 200,
             R"json({"workflow_runs":[{"id":1326,"name":"build (ubuntu)","run_number":862,)json"
             R"json("head_branch":"feat/x","status":"failure","display_title":"Fix it"}]})json");
  auto tasks = tasksForRun(CiRepo::onHost("forge.test", "ravik/tolva", "t", &http), 862);
  ASSERT_TRUE(tasks.has_value());
  ASSERT_EQ(tasks->size(), 1u);
  const CiTask& t = tasks->front();
  EXPECT_EQ(t.id, 1326);
  EXPECT_EQ(t.name, "build (ubuntu)");
  EXPECT_EQ(t.runNumber, 862);
  EXPECT_EQ(t.headBranch, "feat/x");
  EXPECT_EQ(t.status, "failure");
  EXPECT_EQ(t.displayTitle, "Fix it");
}

// The 50 tasks of page 1 match the wanted run, yet the 503 on page 2 must give an error and not a
// partial list. The reply body is kept in the message, trailing newline included.
TEST(Tasks, FailedPageDropsWhatWasGathered) {
  RoutedHttpClient http;
  http.reply(pageUrl(1), 200, page(runs({{500, 50}}), 100));
  http.reply(pageUrl(2), 503, "unavailable\n");
  auto tasks = tasksForRun(CiRepo::onHost("forge.test", "ravik/tolva", "t", &http), 500);
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().message(), "HTTP 503: unavailable\n");

  RoutedHttpClient bad;
  // A run number sent as a string is a decoding error; it is not converted to 500.
  bad.reply(pageUrl(1), 200, R"({"workflow_runs":[{"run_number":"500"}]})");
  EXPECT_FALSE(tasksForRun(CiRepo::onHost("forge.test", "ravik/tolva", "t", &bad), 500));
}

TEST(Tasks, ExtremeRunNumberDoesNotOverflowTheWindow) {
  RoutedHttpClient http;
  // The wrapped bound is INT64_MAX - 99, so a page ending at run 0 counts as too far below and
  // ends the search. Page 2 is registered to show that it isn't requested.
  http.reply(pageUrl(1), 200, page(runs({{0, 50}}), 100));
  http.reply(pageUrl(2), 200, page({}, 0));
  // INT64_MIN - 100 wraps around to a large number: every page ends "below" it.
  auto tasks = tasksForRun(CiRepo::onHost("forge.test", "ravik/tolva", "t", &http), INT64_MIN);
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(http.sent.size(), 1u);
}

}  // namespace
}  // namespace tolva::ci
