// The listing calls the dispatcher's catch-up makes, against a fake Forgejo on
// loopback: the requests as sent and the replies as read.
#include <gtest/gtest.h>

#include "clients/forgejo_client.h"
#include "fakes/recording_server.h"

namespace tolva {
namespace {

using testing::CannedReply;
using testing::RecordingServer;

// Two comments as Forgejo's ToAPIComment writes them: one on an issue (its
// pull_request_url empty), one on a pull request (its issue_url empty).
const char* kTwoComments = R"([
 {"id":101,"html_url":"https://forge.test/o/n/issues/7#issuecomment-101",
  "pull_request_url":"","issue_url":"https://forge.test/o/n/issues/7",
  "user":{"id":3,"login":"alice"},"original_author":"","original_author_id":0,
  "body":"/claude fix it","assets":[],"created_at":"2027-01-04T10:00:00Z","updated_at":"2027-01-04T10:05:00+01:00"},
 {"id":102,"html_url":"https://forge.test/o/n/pulls/8#issuecomment-102",
  "pull_request_url":"https://forge.test/o/n/pulls/8","issue_url":"",
  "user":{"id":4,"login":"bob"},"body":"looks good","created_at":"2027-01-04T11:00:00Z",
  "updated_at":"2027-01-04T11:00:00Z"}])";

// Looks at both sides of one call: the request as the fake server recorded it, and the page
// decoded from kTwoComments and the reply headers.
TEST(ForgejoListings, RepoCommentsSinceAMark) {
  RecordingServer forgejo;
  CurlHttpClient http;
  const ForgejoClient api(forgejo.baseUrl(), "tok", &http, ReplyConvention::kAcknowledgement);
  forgejo.reply("/api/v1/repos/o/n/issues/comments",
                CannedReply{200, kTwoComments, {{"X-Total-Count", "52"}, {"Content-Type", "application/json"}}});
  // The mark carries a fraction and an offset so the query below can show that both survive. It is
  // sent as it was written, not turned into UTC or cut to whole seconds.
  Result<TimePoint> since = TimePoint::parseRfc3339("2027-01-04T09:30:00.5+01:00");
  ASSERT_TRUE(since);
  auto page = api.listRepoComments("o/n", *since, 2, 50);
  // The page is dereferenced further down, so a failed call has to end the test here, with its
  // message.
  ASSERT_TRUE(page) << page.error().message();
  const std::vector<testing::RecordedRequest> sent = forgejo.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0];
  EXPECT_EQ(req.method, "GET");
  // Colons and the plus sign must be percent-encoded: ":" becomes %3A and "+01:00" becomes
  // %2B01%3A00. A bare plus in a query is commonly read as a space, which would spoil the offset.
  EXPECT_EQ(req.target, "/api/v1/repos/o/n/issues/comments?since=2027-01-04T09%3A30%3A00.5%2B01%3A00&page=2&limit=50");
  EXPECT_EQ(req.header("Authorization"), "token tok");
  EXPECT_EQ(req.header("Accept"), "application/json");  // a lookup, whatever the client's own family

  ASSERT_EQ(page->comments.size(), 2u);
  // The total is read from X-Total-Count, not counted from the array: 52 comments match while this
  // page holds 2.
  EXPECT_EQ(page->totalCount, 52);
  const RepoComment& a = page->comments[0];
  EXPECT_EQ(a.id, 101);
  EXPECT_EQ(a.body, "/claude fix it");
  EXPECT_EQ(a.userLogin, "alice");
  // The number is the end of issue_url here, because this comment's pull_request_url is empty.
  EXPECT_EQ(a.issue, 7);
  EXPECT_EQ(a.createdAt.rfc3339(), "2027-01-04T10:00:00Z");
  // The offset of the reply is kept too, so a time prints back exactly as it was received.
  EXPECT_EQ(a.updatedAt.rfc3339(), "2027-01-04T10:05:00+01:00");
  const RepoComment& b = page->comments[1];
  EXPECT_EQ(b.id, 102);
  EXPECT_EQ(b.userLogin, "bob");
  EXPECT_EQ(b.issue, 8);  // from pull_request_url
}

// An empty list and a JSON null both count as a page without comments. A refusal, a body that is
// not JSON and a value of the wrong type are errors, so a broken reply cannot pass for "nothing
// new".
TEST(ForgejoListings, RepoCommentsRepliesThatAreNotAPage) {
  struct Case {
    std::string what;
    CannedReply reply;
    std::string error;  // empty: an empty page
  } cases[] = {
      {"no comments, no total", {200, "[]"}, ""},
      {"null", {200, "null"}, ""},
      {"a refusal", {403, "{\"message\":\"token scope\"}\n"}, R"(Forgejo returned HTTP 403: {"message":"token scope"})"},
      {"not JSON", {200, "<html>"}, "reading the reply: "},
      {"an object", {200, "{}"}, "reading the reply: json: cannot unmarshal object into Go value of type []comment"},
      {"a bad time", {200, R"([{"id":1,"created_at":"yesterday"}])"}, "reading the reply: "},
      {"a login of the wrong type", {200, R"([{"id":1,"user":{"login":5}}])"}, "reading the reply: "},
  };
  for (const Case& c : cases) {
    RecordingServer forgejo;
    CurlHttpClient http;
    const ForgejoClient api(forgejo.baseUrl(), "tok", &http, ReplyConvention::kLookup);
    // The fallback answers whatever path is asked for; this test is about reading replies, not
    // about the request line.
    forgejo.fallback(c.reply);
    auto page = api.listRepoComments("o/n", TimePoint(), 1, 50);
    if (c.error.empty()) {
      ASSERT_TRUE(page) << c.what << ": " << page.error().message();
      EXPECT_TRUE(page->comments.empty()) << c.what;
      // No total was sent, so the optional stays unset. A 0 here would claim that the server had
      // counted.
      EXPECT_FALSE(page->totalCount.has_value()) << c.what;
    } else {
      ASSERT_FALSE(page) << c.what;
      // Only the start is compared, as some rows leave out the parser's own wording after "reading
      // the reply: ".
      EXPECT_TRUE(page.error().message().starts_with(c.error)) << c.what << ": " << page.error().message();
    }
  }
  // A repository that is not owner/name is refused before anything is sent.
  RecordingServer forgejo;
  CurlHttpClient http;
  const ForgejoClient api(forgejo.baseUrl(), "tok", &http, ReplyConvention::kLookup);
  // The name would become part of the request path, where ".." could lead to another resource. The
  // second call fails for the opposite reason: "o" has no slash at all.
  EXPECT_FALSE(api.listRepoComments("o/n/../x", TimePoint(), 1, 50));
  EXPECT_FALSE(api.issueState("o", 1));
  EXPECT_TRUE(forgejo.requests().empty());
}

// The pull_request member decides the kind: null or absent means an issue, an object means a pull
// request, and merged is read from inside that object. The state alone does not tell a merged pull
// request from a closed one, as both say "closed".
TEST(ForgejoListings, IssueStateTellsPullRequestsApart) {
  struct Case {
    std::string what;
    std::string body;
    std::string state;
    bool pull, merged;
  } cases[] = {
      {"an open issue", R"({"number":7,"state":"open","pull_request":null})", "open", false, false},
      {"a closed issue without the member", R"({"number":7,"state":"closed"})", "closed", false, false},
      {"a closed pull request, not merged",
       R"({"number":8,"state":"closed","pull_request":{"merged":false,"merged_at":null,"draft":false}})", "closed",
       true, false},
      {"a merged pull request",
       R"({"number":8,"state":"closed","pull_request":{"merged":true,"merged_at":"2027-01-04T12:00:00Z"}})",
       "closed", true, true},
  };
  for (const Case& c : cases) {
    RecordingServer forgejo;
    CurlHttpClient http;
    const ForgejoClient api(forgejo.baseUrl(), "tok", &http, ReplyConvention::kLookup);
    // The path stays at issue 8 although the first two bodies say number 7: the number in the
    // reply is not held against the one asked for.
    forgejo.reply("GET", "/api/v1/repos/o/n/issues/8", CannedReply{200, c.body});
    auto got = api.issueState("o/n", 8);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->state, c.state) << c.what;
    EXPECT_EQ(got->pullRequest, c.pull) << c.what;
    EXPECT_EQ(got->merged, c.merged) << c.what;
  }
  RecordingServer forgejo;
  CurlHttpClient http;
  const ForgejoClient api(forgejo.baseUrl(), "tok", &http, ReplyConvention::kLookup);
  // The body ends in a newline that the expected message lacks, so the end of the body is trimmed
  // before it is quoted.
  forgejo.reply("/api/v1/repos/o/n/issues/9", CannedReply{404, "{\"message\":\"not found\"}\n"});
  auto missing = api.issueState("o/n", 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(Forgejo returned HTTP 404: {"message":"not found"})");
  // An array is neither null nor an object, so the call fails instead of guessing which kind this
  // is.
  forgejo.reply("/api/v1/repos/o/n/issues/10", CannedReply{200, R"({"state":"open","pull_request":[1]})"});
  EXPECT_FALSE(api.issueState("o/n", 10));
}

// Zero means that the URL names no issue, which is why ".../issues/0" gives the same answer as an
// empty string. The number must be the whole last segment, so "7x" is not read as 7, and the
// 20-digit row is beyond int64_t and gives 0 instead of a wrapped value.
TEST(ForgejoListings, IssueNumberOfUrl) {
  struct Case {
    std::string url;
    int64_t n;
  } cases[] = {
      {"https://forge.test/o/n/issues/7", 7}, {"https://forge.test/o/n/pulls/12", 12},
      {"http://h:3000/sub/o/n/issues/1", 1},  {"", 0},
      {"https://forge.test/o/n/issues/", 0},  {"https://forge.test/o/n/issues/7x", 0},
      {"https://forge.test/o/n/issues/0", 0}, {"https://forge.test/o/n/issues/99999999999999999999", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(issueNumberOfUrl(c.url), c.n) << c.url;
}

}  // namespace
}  // namespace tolva
