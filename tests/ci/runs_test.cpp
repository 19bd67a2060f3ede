/*
 * Checks how workflow runs are listed and decoded for a branch, for a pull request and by run
 * index, and how a pull request's head branch is worked out. The tests register canned replies
 * under complete URLs in a RoutedHttpClient, hand a CiRepo built on it to the function being
 * tested, and look at the value or error that comes back. A query built differently therefore
 * misses its reply, so the registered URLs check the paging and ref parameters as much as the
 * results do. Where the number or order of requests matters, the test also reads what the fake
 * recorded.
 */
#include "ci/runs.h"

#include <gtest/gtest.h>

#include <optional>

#include "fakes/forge_test_world.h"
#include "support/url.h"

namespace tolva::ci {
namespace {

using testing::api;
using testing::kApi;
using testing::RoutedHttpClient;

// The CiRepo gets the address of `http`, not a copy, so the fake has to outlive it. The token
// given here is the one the Authorization header is expected to carry as "token tok-ci".
CiRepo clientFor(RoutedHttpClient& http, std::string repo = "ravik/tolva") {
  return CiRepo::onHost(testing::kHost, std::move(repo), "tok-ci", &http);
}

// The ref is pasted in without JSON escaping, so it must not hold quotes or backslashes. Fields
// such as the status and the times are left out, which relies on the decoder accepting runs
// without them.
std::string runJson(int64_t id, int64_t index, const std::string& ref) {
  return "{\"id\":" + std::to_string(id) + ",\"index_in_repo\":" + std::to_string(index) +
         ",\"prettyref\":\"" + ref + "\"}";
}

std::vector<int64_t> ids(const std::vector<WorkflowRun>& runs) {
  std::vector<int64_t> out;
  for (const auto& r : runs) out.push_back(r.id);
  return out;
}

// A space turns into "+", so a literal plus has to become %2B or the two could not be told apart.
// Non-ASCII text is escaped byte by byte: the two UTF-8 bytes C3 A9 give %C3%A9.
TEST(Runs, QueryEscaping) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"refs/heads/main", "refs%2Fheads%2Fmain"},
      {"refs/heads/feat/foo", "refs%2Fheads%2Ffeat%2Ffoo"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"with space", "with+space"},
      {"x&y=z?#+%", "x%26y%3Dz%3F%23%2B%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(queryEscape(c.in), c.want) << c.in;
}

TEST(Runs, BranchRunsRequestAndDecoding) {
  RoutedHttpClient http;
  // The caller passes the short name "feat/a b"; the query must carry the full ref
  // refs/heads/feat/a b, with its slashes as %2F and its space as "+".
  const std::string url =
      api("repos/Owner/Repo/actions/runs?ref=refs%2Fheads%2Ffeat%2Fa+b&limit=50&page=1");
  // The first run has a "Title" key in another case and an unknown "extra" array, neither of which
  // may upset decoding. The second lacks most fields and has a null time.
  http.reply(url, 200,
             R"({"workflow_runs":[{"id":11,"index_in_repo":862,"prettyref":"feat/a b",)"
             R"("Title":"case-insensitive key","status":"success","event":"push",)"
             R"("html_url":"https://x/run/862","created":"2025-03-01T10:00:00Z",)"
             R"("updated":"2025-03-01T10:00:45.5+01:00","extra":[1,2]},)"
             R"({"id":12,"prettyref":"feat/a b","created":null}],"total_count":2})");
  auto runs = runsForBranch(clientFor(http, "Owner/Repo"), "feat/a b");
  ASSERT_TRUE(runs.has_value()) << runs.error().message();
  ASSERT_EQ(runs->size(), 2u);
  const WorkflowRun& r = (*runs)[0];
  EXPECT_EQ(r.id, 11);
  EXPECT_EQ(r.indexInRepo, 862);
  EXPECT_EQ(r.prettyRef, "feat/a b");
  EXPECT_EQ(r.title, "case-insensitive key");
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.event, "push");
  EXPECT_EQ(r.htmlUrl, "https://x/run/862");
  EXPECT_EQ(r.created.rfc3339(), "2025-03-01T10:00:00Z");
  // The fraction and the +01:00 offset survive the round trip; the time is not converted to UTC.
  EXPECT_EQ(r.updated.rfc3339(), "2025-03-01T10:00:45.5+01:00");
  // A null time decodes to the zero time, unlike an unparsable one such as "yesterday", which is
  // an error.
  EXPECT_TRUE((*runs)[1].created.isZero());

  ASSERT_EQ(http.sent.size(), 1u);
  const HttpRequest& req = http.sent[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, url);
  EXPECT_EQ(req.headers,
            (HeaderList{{"Authorization", "token tok-ci"}, {"Accept", "application/json"}}));
  EXPECT_EQ(req.body, "");
}

// A value of the wrong type is an error, not a silent zero: a string or a fraction as id, a number
// as time, an object where the list belongs, a number as a run, an array at the top. The wording
// of the error is left open; it just must not be empty.
TEST(Runs, DecodeFailures) {
  // Each of these fails the whole listing.
  const char* bodies[] = {
      "not json",
      R"({"workflow_runs":[{"id":"11"}]})",
      R"({"workflow_runs":[{"id":1.5}]})",
      R"({"workflow_runs":[{"created":"yesterday"}]})",
      R"({"workflow_runs":[{"updated":12}]})",
      R"({"workflow_runs":{"id":1}})",
      R"({"workflow_runs":[7]})",
      R"([1,2])",
  };
  const std::string url =
      api("repos/ravik/tolva/actions/runs?ref=refs%2Fheads%2Fmain&limit=50&page=1");
  for (const char* body : bodies) {
    RoutedHttpClient http;
    http.reply(url, 200, body);
    auto runs = runsForBranch(clientFor(http), "main");
    ASSERT_FALSE(runs.has_value()) << body;
    EXPECT_FALSE(runs.error().message().empty()) << body;
  }
}

// prBranch adds no prefix of its own to a transport error, so the text given to failOn has to come
// back exactly.
TEST(Runs, TransportErrorPassesUnchanged) {
  RoutedHttpClient http;
  http.failOn(api("repos/ravik/tolva/pulls/3"),
              "Get \"https://forge.test/api/v1/repos/ravik/tolva/pulls/3\": connection refused");
  auto branch = prBranch(clientFor(http), 3);
  ASSERT_FALSE(branch.has_value());
  EXPECT_EQ(branch.error().message(),
            "Get \"https://forge.test/api/v1/repos/ravik/tolva/pulls/3\": connection refused");
}

TEST(Runs, PullRequestRunsMergeWithoutDuplicates) {
  RoutedHttpClient http;
  // Run 20 carries "#42" instead of "feat/x", so it is dropped from this half even though the
  // server returned it for the branch. It reaches the result through the recent listing.
  http.reply(
      api("repos/ravik/tolva/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=50&page=1"),
      200,
      "{\"workflow_runs\":[" + runJson(30, 9, "feat/x") + "," + runJson(20, 8, "#42") + "," +
          runJson(10, 7, "feat/x") + "]}");
  // The ref must equal "#42" exactly: "#421", " #42" and "main" are passed over. Run 15 is listed
  // twice and must come out once, leaving 50, 20 and 15 from this listing. They follow the
  // branch's 30 and 10, so the merged list is not sorted as a whole.
  http.reply(api("repos/ravik/tolva/actions/runs?limit=50&page=1"), 200,
             "{\"workflow_runs\":[" + runJson(50, 12, "#42") + "," + runJson(45, 11, "#421") + "," +
                 runJson(40, 10, "main") + "," + runJson(20, 8, "#42") + "," +
                 runJson(15, 6, "#42") + "," + runJson(15, 6, "#42") + "," + runJson(5, 5, " #42") +
                 "]}");
  auto runs = runsForPr(clientFor(http), 42, "feat/x");
  ASSERT_TRUE(runs.has_value()) << runs.error().message();
  // The branch's runs (a "#42" run the server let through is not the
  // branch's), newest first; then the new "#42" runs among the recent ones,
  // newest first.
  EXPECT_EQ(ids(*runs), (std::vector<int64_t>{30, 10, 50, 20, 15}));
  // The branch listing is requested first, then a single page of recent runs without a ref filter.
  EXPECT_EQ(
      http.urls(),
      (std::vector<std::string>{
          api("repos/ravik/tolva/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=50&page=1"),
          api("repos/ravik/tolva/actions/runs?limit=50&page=1")}));
}

TEST(Runs, PullRequestRunsFailWhenEitherListingFails) {
  struct Case {
    int branchStatus;  // the listing of the branch's runs
    std::string branchBody;
    int recentStatus;  // the listing of the recent runs
    std::string recentBody;
    std::optional<size_t> sent;            // the requests made, where the case looks
    std::optional<std::string> message;  // the error, where the case looks
  };
  // In the first case the 500 ends the work before the recent runs are requested, hence one
  // request. In the second, "{}" is a valid listing without runs, so the failure has to come from
  // the 502, and the branch half is not returned as a partial result.
  const Case cases[] = {
      {500, "boom", 200, "{}", 1u, std::nullopt},
      {200, "{}", 502, "bad gateway", std::nullopt, "HTTP 502: bad gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branchBody + " / " + c.recentBody);
    RoutedHttpClient http;
    http.reply(api("repos/ravik/tolva/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=50&page=1"), c.branchStatus,
               c.branchBody);
    http.reply(api("repos/ravik/tolva/actions/runs?limit=50&page=1"), c.recentStatus, c.recentBody);
    auto runs = runsForPr(clientFor(http), 42, "feat/x");
    ASSERT_FALSE(runs.has_value());
    if (c.sent) {
      EXPECT_EQ(http.sent.size(), *c.sent);
    }
    if (c.message) {
      EXPECT_EQ(runs.error().message(), *c.message);
    }
  }
}

// The index people see (862) and the id (99) are different numbers: the query filters by index,
// and the run returned carries the id. An empty listing with status 200 must become a "not found"
// error that names the index.
TEST(Runs, RunByIndex) {
  RoutedHttpClient http;
  const std::string base = api("repos/ravik/tolva/actions/runs?run_number=");
  http.reply(base + "862&limit=1&page=1", 200,
             "{\"workflow_runs\":[" + runJson(99, 862, "main") + "," + runJson(98, 1, "x") + "]}");
  http.reply(base + "863&limit=1&page=1", 200, R"({"workflow_runs":[]})");
  auto found = runByIndex(clientFor(http), 862);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, 99);
  auto missing = runByIndex(clientFor(http), 863);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "run 863 not found");
}

// A missing or null head is not an error and gives an empty branch name, while a head, ref or
// label of the wrong type fails. With a refs/pull/42/head ref the name comes from the label, less
// an owner prefix: "octo:feat/cache" gives "feat/cache". An empty label falls back to the ref
// itself.
TEST(Runs, PrBranch) {
  struct Case {
    const char* body;
    // Nullopt means the call must fail; an empty string means it succeeds with no branch name.
    std::optional<std::string> want;
  } cases[] = {
      {R"({"number":42,"head":{"ref":"feat/x","sha":"abc"}})", "feat/x"},
      {R"({"number":42})", ""},
      {R"({"head":null})", ""},
      {R"({"HEAD":{"REF":"upper"}})", "upper"},
      {R"({"head":"feat/x"})", std::nullopt},
      {R"({"head":{"ref":5}})", std::nullopt},
      // A pull request whose head branch was deleted: the ref is the pull
      // request's own, the branch name is in the label.
      {R"({"head":{"label":"feat/cache","ref":"refs/pull/42/head","sha":"abc"}})", "feat/cache"},
      {R"({"head":{"label":"octo:feat/cache","ref":"refs/pull/42/head"}})", "feat/cache"},
      {R"({"head":{"label":"","ref":"refs/pull/42/head"}})", "refs/pull/42/head"},
      {R"({"head":{"label":"feat/cache","ref":"feat/cache"}})", "feat/cache"},
      {R"({"head":{"label":7,"ref":"refs/pull/42/head"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    RoutedHttpClient http;
    http.reply(api("repos/ravik/tolva/pulls/42"), 200, c.body);
    auto branch = prBranch(clientFor(http), 42);
    if (c.want) {
      ASSERT_TRUE(branch.has_value()) << c.body;
      EXPECT_EQ(*branch, *c.want);
    } else {
      EXPECT_FALSE(branch.has_value()) << c.body;
    }
  }
}

}  // namespace
}  // namespace tolva::ci
