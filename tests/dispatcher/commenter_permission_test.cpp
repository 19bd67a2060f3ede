/*
 * Checks how a commenter's permission is fetched from Forgejo and how it then decides whether a
 * request is allowed. The first test runs ForgejoPermissionSource against a recording HTTP server
 * and pins the request path, the reading of each reply and the refusal of malformed names. The
 * other tests put a fake source with set answers under CommenterPermission, so the comparison of
 * levels and the keeping of answers are seen without HTTP. The fake's count of questions tells a
 * kept answer from a fresh one, and a clock variable owned by the test makes answers expire
 * without waiting.
 */
#include "dispatcher/commenter_permission.h"

#include <gtest/gtest.h>

#include "dispatcher_harness.h"

namespace tolva::dispatcher::testing {
namespace {

TEST(ForgejoPermissionSource, AsksTheCollaboratorPermissionEndpoint) {
  RecordingServer forgejo;
  CurlHttpClient http;
  const ForgejoClient api(forgejo.baseUrl(), "tok", &http, ReplyConvention::kLookup);
  ForgejoPermissionSource source(api);
  // The login goes into the path with its letter case, dots, dash and underscore unchanged,
  // although the first canned reply spells it in lower case.
  const std::string path = "/api/v1/repos/owner/name/collaborators/Bob.k-1_x/permission";
  struct Case {
    CannedReply reply;
    std::optional<Permission> want;
    std::string error;
  } cases[] = {
      {{200, R"({"permission":"write","role_name":"write","user":{"login":"bob.k-1_x"}})"}, Permission::kWrite, ""},
      {{200, R"({"permission":"none"})"}, Permission::kNone, ""},
      {{200, R"({"permission":"read"})"}, Permission::kRead, ""},
      {{200, R"({"permission":"admin"})"}, Permission::kAdmin, ""},
      {{200, R"({"permission":"owner"})"}, Permission::kOwner, ""},
      {{200, R"({"permission":"Write"})"}, std::nullopt, "unknown permission \"Write\""},
      {{200, R"({"role_name":"admin"})"}, std::nullopt, "unknown permission \"\""},
      {{200, R"({"permission":3})"}, std::nullopt, "reading the reply: "},
      {{200, R"(["admin"])"}, std::nullopt, "reading the reply: not a JSON object"},
      {{403, "Only admins can query all permissions\n"}, std::nullopt,
       "Forgejo returned HTTP 403: Only admins can query all permissions"},
      {{404, "GetUserByName"}, std::nullopt, "Forgejo returned HTTP 404: GetUserByName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    forgejo.reply("GET", path, c.reply);
    Result<Permission> got = source.permissionOf("owner/name", "Bob.k-1_x");
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, because a case may give just a prefix: "reading the reply: "
      // for a number in place of the permission leaves the rest of the message open.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
  // One request per case on the same path: the source itself keeps no answer, so each canned reply
  // was really read.
  ASSERT_EQ(forgejo.requestsTo("GET", path).size(), std::size(cases));
  EXPECT_EQ(forgejo.requests()[0].header("Authorization"), "token tok");

  // Names that would change the API path are refused before anything is sent.
  forgejo.clear();
  for (const char* login : {"", ".", "..", "a/b", "../../admin", "a b", "a?x=1", "a#f", "%2e%2e", "b\n"}) {
    Result<Permission> got = source.permissionOf("owner/name", login);
    ASSERT_FALSE(got) << login;
    EXPECT_TRUE(got.error().message().starts_with("invalid login \"")) << got.error().message();
  }
  // The repository name is checked as well as the login. The empty request list below covers both
  // kinds of refusal, since the server was cleared before the loop.
  EXPECT_FALSE(source.permissionOf("owner/name/../x", "bob"));
  EXPECT_TRUE(forgejo.requests().empty());
}

// A source with set answers; counts the questions.
class FakePermissions : public PermissionSource {
 public:
  // Counts the question before looking for an answer, so failed lookups are counted too. Answers
  // go by login alone while the count goes by repository and login, which lets one set answer
  // serve "o/n" and "o/other" with separate counts.
  Result<Permission> permissionOf(const std::string& repo, const std::string& login) override {
    std::lock_guard lock(mu_);
    ++asked_[repo + " " + login];
    auto it = answers_.find(login);
    if (it == answers_.end()) return fail("Forgejo returned HTTP 500: down");
    return it->second;
  }
  void answer(const std::string& login, Permission p) {
    std::lock_guard lock(mu_);
    answers_[login] = p;
  }
  int asked(const std::string& repo, const std::string& login) {
    std::lock_guard lock(mu_);
    return asked_[repo + " " + login];
  }

 private:
  std::mutex mu_;
  std::map<std::string, Permission> answers_;
  std::map<std::string, int> asked_;
};

TEST(CommenterPermission, AtLeastTheRequiredLevelAndAFailureIsARefusal) {
  FakePermissions source;
  source.answer("n", Permission::kNone);
  source.answer("r", Permission::kRead);
  source.answer("w", Permission::kWrite);
  source.answer("a", Permission::kAdmin);
  source.answer("o", Permission::kOwner);
  struct Case {
    Permission required;
    std::string login;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {Permission::kRead, "n", "permission none, read required"},
      {Permission::kRead, "r", ""},
      {Permission::kRead, "o", ""},
      {Permission::kWrite, "r", "permission read, write required"},
      {Permission::kWrite, "w", ""},
      {Permission::kWrite, "a", ""},
      {Permission::kAdmin, "w", "permission write, admin required"},
      {Permission::kAdmin, "a", ""},
      {Permission::kAdmin, "o", ""},
      {Permission::kRead, "gone", "permission check failed: Forgejo returned HTTP 500: down"},
  };
  for (const Case& c : cases) {
    // A new check for each case, so no answer kept under one required level can reach the next.
    CommenterPermission check(source, c.required);
    Status st = check.check("o/n", c.login);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.refusal) << c.login;
  }
}

TEST(CommenterPermission, AnswersAreKeptForAWhileAndBounded) {
  FakePermissions source;
  source.answer("bob", Permission::kWrite);
  source.answer("eve", Permission::kRead);
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The lambda reads `now` by reference, so each `now +=` below moves the time the check sees.
  CommenterPermission check(source, Permission::kWrite, [&] { return now; },
                            PermissionCacheLimits{.ttl = std::chrono::seconds(300), .maxEntries = 3});
  EXPECT_TRUE(check.check("o/n", "bob"));
  // The fake matches logins exactly and has no answer for "BOB", so asking it with that spelling
  // would be refused. The count of 1 for "bob" below shows that no second question was asked in
  // lower case either.
  EXPECT_TRUE(check.check("o/n", "BOB"));  // logins in any letter case are one user
  EXPECT_FALSE(check.check("o/n", "eve"));
  EXPECT_FALSE(check.check("o/n", "eve"));  // a refusal from an answer is kept too
  EXPECT_EQ(source.asked("o/n", "bob"), 1);
  EXPECT_EQ(source.asked("o/n", "eve"), 1);
  EXPECT_TRUE(check.check("o/other", "bob"));  // per repository
  EXPECT_EQ(source.asked("o/other", "bob"), 1);

  // A lost permission is seen once the answer is older than the ttl.
  source.answer("bob", Permission::kRead);
  // 299 s after the first answer the kept write permission still counts, although the source now
  // says read. Two seconds later the age is 301 s, past the ttl of 300, and the source is asked
  // again.
  now += std::chrono::seconds(299);
  EXPECT_TRUE(check.check("o/n", "bob"));
  now += std::chrono::seconds(2);
  EXPECT_FALSE(check.check("o/n", "bob"));
  EXPECT_EQ(source.asked("o/n", "bob"), 2);

  // A failed lookup is not kept: the next comment asks again.
  EXPECT_FALSE(check.check("o/n", "gone"));
  EXPECT_FALSE(check.check("o/n", "gone"));
  EXPECT_EQ(source.asked("o/n", "gone"), 2);

  // At most three answers: the expired ones go first, then the oldest.
  for (const char* login : {"carl", "dan", "fay"}) {
    // When "carl" is asked, the answers for eve and for o/other are 302 s old and go, leaving
    // bob's refreshed one. With "dan" the three places are full and nothing has expired, so "fay"
    // pushes out bob's, the oldest at 3 s.
    source.answer(login, Permission::kWrite);
    now += std::chrono::seconds(1);
    EXPECT_TRUE(check.check("o/n", login));
  }
  EXPECT_FALSE(check.check("o/n", "bob"));  // pushed out by "fay"
  // Bob is refused with or without a kept answer, since his permission is read by now. Only the
  // count rising from 2 to 3 proves that his entry was gone.
  EXPECT_EQ(source.asked("o/n", "bob"), 3);
  EXPECT_TRUE(check.check("o/n", "fay"));
  EXPECT_EQ(source.asked("o/n", "fay"), 1);
}

}  // namespace
}  // namespace tolva::dispatcher::testing
