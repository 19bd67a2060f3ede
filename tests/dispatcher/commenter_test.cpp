/*
 * Checks the request HttpCommenter builds for a comment, the repository names it refuses, and how
 * it reports failures. CapturingClient keeps the request without using a network, so its fields
 * can be compared exactly, including the timeout. The last test sends through CurlHttpClient to a
 * RecordingServer to cover what reaches the wire and how error replies are worded.
 */
#include "dispatcher/commenter.h"

#include <gtest/gtest.h>

#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

// Keeps the request it is given and answers from a canned result.
class CapturingClient : public HttpClient {
 public:
  // Answers 201 to whatever it is given, so a refusal seen by a test must come from HttpCommenter
  // itself.
  Result<HttpResponse> send(const HttpRequest& request) override {
    last = request;
    return HttpResponse{201, {}, "{\"id\":1}"};
  }
  // Holds only the latest request. Its url stays empty until send() is called, which the refusal
  // test uses to show that nothing went out.
  HttpRequest last;
};

TEST(HttpCommenter, SendsExactlyTheCommentRequest) {
  CapturingClient client;
  HttpCommenter commenter("https://forge.example:3000", "s3cret", client);
  ASSERT_TRUE(commenter.postComment("owner/name", 42, "Picked up by **slot-1** \u2014 <b>&</b>"));
  EXPECT_EQ(client.last.method, "POST");
  EXPECT_EQ(client.last.url, "https://forge.example:3000/api/v1/repos/owner/name/issues/42/comments");
  EXPECT_EQ(client.last.headers, (HeaderList{{"Content-Type", "application/json"},
                                             {"Authorization", "token s3cret"}}));
  // The dash goes out as plain UTF-8, while <, > and & are escaped.
  EXPECT_EQ(client.last.body,
            "{\"body\":\"Picked up by **slot-1** \u2014 \\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}");
  // Must be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(client.last.timeout.has_value());
  EXPECT_EQ(*client.last.timeout, std::chrono::milliseconds(10000));
}

TEST(HttpCommenter, RefusesARepositoryThatIsNotOwnerAndName) {
  CapturingClient client;
  HttpCommenter commenter("https://forge.example", "s3cret", client);
  // The repository becomes part of the URL path, so extra slashes or dot segments could point the
  // request at another endpoint, and "?" would start a query.
  for (const std::string repo : {"a/b/../../../admin/x", "a/b/c", "../b", "a/b?x", ""}) {
    Status st = commenter.postComment(repo, 1, "x");
    ASSERT_FALSE(st) << repo;
    EXPECT_EQ(st.error().message(), "invalid repository \"" + repo + "\": expected owner/name");
  }
  EXPECT_TRUE(client.last.url.empty());  // nothing was sent
}

TEST(HttpCommenter, OverTheWire) {
  RecordingServer forgejo;
  CurlHttpClient http;
  HttpCommenter commenter(forgejo.baseUrl(), "tok", http);
  forgejo.reply("/api/v1/repos/o/n/issues/7/comments", CannedReply{201, "{}"});
  ASSERT_TRUE(commenter.postComment("o/n", 7, "hello"));
  auto reqs = forgejo.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/o/n/issues/7/comments");
  EXPECT_EQ(reqs[0].header("Authorization"), "token tok");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // libcurl sends an Accept header unless told not to, so its absence is checked on the wire.
  EXPECT_FALSE(reqs[0].hasHeader("Accept"));
  EXPECT_EQ(reqs[0].body, "{\"body\":\"hello\"}");

  // A failure status carries the trimmed reply body.
  forgejo.reply("/api/v1/repos/o/n/issues/8/comments",
                CannedReply{404, " \n{\"message\":\"issue not found\"}\n\t"});
  Status st = commenter.postComment("o/n", 8, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 404: {\"message\":\"issue not found\"}");
  // A redirect status is a failure too. With an empty body, the message simply ends after the
  // colon and space.
  forgejo.reply("/api/v1/repos/o/n/issues/9/comments", CannedReply{302, ""});
  st = commenter.postComment("o/n", 9, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 302: ");

  // A transport failure comes back as the client reported it.
  std::string dead = deadUrl();
  HttpCommenter nowhere(dead, "tok", http);
  st = nowhere.postComment("o/n", 1, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("Post \"" + dead + "/api/v1/repos/o/n/issues/1/comments\": ", 0),
            0u)
      << st.error().message();
}

}  // namespace
}  // namespace tolva::dispatcher::testing
