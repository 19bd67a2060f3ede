// Forgejo's webhook payloads into the event record, from payloads shaped
// like the ones Forgejo sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/forgejo_webhooks.h"
#include "relay/webhook_translation.h"

namespace tolva::relay {
namespace {

using events::WakeupEvent;
using tolva::testing::ForgejoDelivery;

// Runs whole webhook deliveries through translateWebhook and compares the result with the exact
// JSON text that encodeEvent gives for the record. Builders from the fakes make Forgejo-shaped
// deliveries, and three small helpers bend one into a variant, such as another action or a missing
// header. The parameterised test translates each case, checks the comment id against the payload,
// then compares the rest as a string, so field order, escaping and left-out fields are all under
// test. A second, table-driven test covers headers and bodies that must be refused, each with its
// exact message.
struct TranslationCase {
  const char* name;
  ForgejoDelivery delivery;
  std::string encoded;  // the record as delivered
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TranslationCase. A failing case is then shown by its name and not as a dump of its bytes.
void PrintTo(const TranslationCase& c, std::ostream* os) { *os << c.name; }

// Holds no state, since the parameter carries all a case needs. The instantiation below registers
// the suite as ForgejoPayloads/Translation, which keeps it apart from the plain TEST that also
// uses the name Translation.
class Translation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, GivesTheRecordListenersExpect) {
  const TranslationCase& c = GetParam();
  Result<events::WakeupEvent> e = translateWebhook({c.delivery.event, c.delivery.eventType}, c.delivery.body);
  // ASSERT and not EXPECT: the lines below dereference e, which holds no record when translation
  // failed.
  ASSERT_TRUE(e) << e.error().message();
  // A comment's record carries the forge's id of the comment, as the payload
  // gives it; the rest is compared as written.
  const nlohmann::json payload = nlohmann::json::parse(c.delivery.body);
  // The contains check has to come first: payload is const, and operator[] on a const nlohmann
  // object must not be given a missing key. Both keys are required, so a payload with a comment
  // but no issue is expected to give the id 0.
  const bool onComment = payload.contains("comment") && payload["comment"].is_object() && payload.contains("issue");
  // A record that is not about a comment must carry exactly 0, so an id picked up from some other
  // part of the payload fails here.
  EXPECT_EQ(e->commentId, onComment ? payload["comment"].value("id", int64_t{0}) : 0);
  events::WakeupEvent rest = *e;
  // The expected strings hold no comment id and are compared character by character, so the id,
  // checked just above, is set to 0 in a copy before encoding.
  rest.commentId = 0;
  EXPECT_EQ(encodeEvent(rest), c.encoded);
}

ForgejoDelivery withAction(ForgejoDelivery d, const std::string& from, const std::string& to) {
  // Only the first match is replaced, and the text must match the builder's output to the space
  // after the colon. If it is not found, find gives npos and replace throws std::out_of_range, so
  // a change in the builder's formatting cannot leave a case running with its old action.
  d.body.replace(d.body.find(from), from.size(), to);
  return d;
}

// The run without the payload of the event that started it.
ForgejoDelivery withoutTrigger(ForgejoDelivery d) {
  nlohmann::json p = nlohmann::json::parse(d.body);
  // The pull request number has to come from elsewhere in the run once this is gone: the case
  // using it still expects issue 57 but no branch, while the same run with its trigger gives
  // feature/x.
  p["run"].erase("event_payload");
  // dump() without an indent writes no space after a colon, so withAction's patterns no longer
  // match a body that has been through here. Apply withAction first if a case ever needs both.
  d.body = p.dump();
  return d;
}

// As a sender that gives only the general event header.
ForgejoDelivery generalHeaderOnly(ForgejoDelivery d) {
  // Leaves d.event as the only header with a value, so whatever detail the expected event name has
  // beyond it must be found in the body.
  d.eventType.clear();
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    ForgejoPayloads, Translation,
    ::testing::Values(
        TranslationCase{"CommentOnIssue",
                        testing::commentCreated("ravik/tolva", 42, "Crash <on> start", "carol", "/claude fix it"),
                        R"({"event":"issue_comment","repo":"ravik/tolva","issue":42,"title":"Crash \u003con\u003e start","user":"carol","comment":"/claude fix it"})"},
        TranslationCase{"CommentOnPullRequest",
                        testing::commentCreated("ravik/tolva", 57, "Parser bump", "dave", "/claude rebase", true),
                        R"({"event":"issue_comment","repo":"ravik/tolva","issue":57,"title":"Parser bump","user":"dave","comment":"/claude rebase"})"},
        TranslationCase{"CommentEditedIsNotANewComment",
                        withAction(testing::commentCreated("ravik/tolva", 42, "T", "carol", "/claude x"),
                                   R"("action": "created")", R"("action": "edited")"),
                        R"({"event":"issue_comment_edited","repo":"ravik/tolva","issue":42,"title":"T","user":"carol"})"},
        TranslationCase{"PullRequestCommentDeletedKeepsItsKind",
                        withAction(testing::commentCreated("ravik/tolva", 57, "T", "dave", "/claude x", true),
                                   R"("action": "created")", R"("action": "deleted")"),
                        R"({"event":"pull_request_comment_deleted","repo":"ravik/tolva","issue":57,"title":"T","user":"dave"})"},
        TranslationCase{"PullRequestCommentEdited",
                        withAction(testing::commentCreated("ravik/tolva", 57, "T", "dave", "/claude x", true),
                                   R"("action": "created")", R"("action": "edited")"),
                        R"({"event":"pull_request_comment_edited","repo":"ravik/tolva","issue":57,"title":"T","user":"dave"})"},
        TranslationCase{"PullRequestClosed",
                        testing::pullRequestClosed("ravik/tolva", 57, "Parser bump", "feature/parser", false),
                        R"({"event":"pull_request_closed","repo":"ravik/tolva","issue":57,"title":"Parser bump","user":"bob","branch":"feature/parser","status":"closed"})"},
        TranslationCase{"PullRequestMerged",
                        testing::pullRequestClosed("ravik/tolva", 58, "Docs", "docs", true),
                        R"({"event":"pull_request_closed","repo":"ravik/tolva","issue":58,"title":"Docs","user":"bob","branch":"docs","status":"merged"})"},
        TranslationCase{"PullRequestOpenedKeepsItsType",
                        withAction(testing::pullRequestClosed("ravik/tolva", 59, "New", "new", false),
                                   R"("action": "closed")", R"("action": "opened")"),
                        R"({"event":"pull_request","repo":"ravik/tolva","issue":59,"title":"New","user":"bob","branch":"new","status":"opened"})"},
        TranslationCase{"ActionRunFailed", testing::actionRunEnded("ravik/tolva", "feat/x", "failure"),
                        R"({"event":"action_run","repo":"ravik/tolva","title":"Fix the parser","user":"alice","branch":"feat/x","status":"failure"})"},
        TranslationCase{"ActionRunSucceeded", testing::actionRunEnded("ravik/tolva", "main", "success"),
                        R"({"event":"action_run","repo":"ravik/tolva","title":"Fix the parser","user":"alice","branch":"main","status":"success"})"},
        // The second delivery after that success, with the same run.
        TranslationCase{"ActionRunRecovered", testing::actionRunEnded("ravik/tolva", "main", "recover"),
                        R"({"event":"action_run","repo":"ravik/tolva","title":"Fix the parser","user":"alice","branch":"main","status":"recovered"})"},
        TranslationCase{"PullRequestRunNamesThePullRequestAndItsHeadBranch",
                        testing::pullRequestRunEnded("ravik/tolva", 57, "feature/x", "failure"),
                        R"({"event":"action_run","repo":"ravik/tolva","issue":57,"title":"Fix the parser","user":"alice","branch":"feature/x","status":"failure"})"},
        TranslationCase{"PullRequestRunWithoutItsTriggerGivesTheNumberOnly",
                        withoutTrigger(testing::pullRequestRunEnded("ravik/tolva", 57, "feature/x", "failure")),
                        R"({"event":"action_run","repo":"ravik/tolva","issue":57,"title":"Fix the parser","user":"alice","status":"failure"})"},
        TranslationCase{"TagRunIsNoBranch", testing::tagRunEnded("ravik/tolva", "v1.4.0", "success"),
                        R"({"event":"action_run","repo":"ravik/tolva","title":"Fix the parser","user":"alice","status":"success","tag":"v1.4.0"})"},
        TranslationCase{"PullRequestClosedByDeletingItsBranch",
                        testing::pullRequestClosedWithoutBranch("ravik/tolva", 58, "Cache", "feature/cache"),
                        R"({"event":"pull_request_closed","repo":"ravik/tolva","issue":58,"title":"Cache","user":"bob","branch":"feature/cache","status":"closed"})"},
        TranslationCase{"ReviewApprovedWithARequest",
                        testing::reviewSubmitted("ravik/tolva", 57, "Parser bump", "erin", "approved",
                                                 "/claude address these comments"),
                        R"({"event":"pull_request_review_approved","repo":"ravik/tolva","issue":57,"title":"Parser bump","user":"erin","comment":"/claude address these comments","branch":"feature/cache","status":"reviewed"})"},
        TranslationCase{"ReviewRejected",
                        testing::reviewSubmitted("ravik/tolva", 57, "Parser bump", "erin", "rejected", "/claude split it"),
                        R"({"event":"pull_request_review_rejected","repo":"ravik/tolva","issue":57,"title":"Parser bump","user":"erin","comment":"/claude split it","branch":"feature/cache","status":"reviewed"})"},
        TranslationCase{"ReviewOfCommentsUnderTheGeneralHeader",
                        generalHeaderOnly(testing::reviewSubmitted("ravik/tolva", 57, "Parser bump", "erin", "comment",
                                                                   "/claude rename it")),
                        R"({"event":"pull_request_review_comment","repo":"ravik/tolva","issue":57,"title":"Parser bump","user":"erin","comment":"/claude rename it","branch":"feature/cache","status":"reviewed"})"},
        // A single line comment is a review without a body: Forgejo sends no text.
        TranslationCase{"SingleLineComment",
                        testing::reviewSubmitted("ravik/tolva", 57, "Parser bump", "erin", "comment", ""),
                        R"({"event":"pull_request_review_comment","repo":"ravik/tolva","issue":57,"title":"Parser bump","user":"erin","branch":"feature/cache","status":"reviewed"})"},
        TranslationCase{"ReplyInAReviewThread",
                        testing::reviewThreadReply("ravik/tolva", 57, "Parser bump", "erin", "/claude use a map here"),
                        R"({"event":"issue_comment","repo":"ravik/tolva","issue":57,"title":"Parser bump","user":"erin","comment":"/claude use a map here"})"},
        TranslationCase{"UnknownEventKeepsItsName", testing::pushed("ravik/tolva", "feat/y"),
                        R"({"event":"push","repo":"ravik/tolva","user":"alice","branch":"feat/y"})"},
        TranslationCase{"OnlyTheGeneralHeader",
                        ForgejoDelivery{"release", "", R"({"action":"published","release":{"id":1},"repository":{"full_name":"o/r"},"sender":{"login":"eve"}})"},
                        R"({"event":"release","repo":"o/r","user":"eve","status":"published"})"},
        TranslationCase{"FieldsOfTheWrongTypeReadAsAbsent",
                        ForgejoDelivery{"issues", "issues", R"({"action":5,"number":"7","issue":{"number":1.5,"title":["x"]},"repository":{"full_name":"o/r"},"sender":null})"},
                        R"({"event":"issues","repo":"o/r"})"}),
    [](const ::testing::TestParamInfo<TranslationCase>& info) { return info.param.name; });

// Pins the wording of each refusal as well as the refusal itself, so changing a message in
// translateWebhook means changing it here.
TEST(Translation, RefusesWhatIsNotADelivery) {
  struct Bad {
    WebhookHeaders headers;
    std::string body;
    std::string error;
  };
  // Each row breaks one thing only. The first three pair a bad event name (empty, with capitals,
  // with a newline) with the valid body "{}"; the last three pair the valid name "push" with an
  // array, a cut-off object and an empty body, which share one message.
  const Bad cases[] = {
      {{"", ""}, "{}", "no event type (X-Forgejo-Event)"},
      {{"Issue_Comment", ""}, "{}", "invalid event type"},
      {{"push\n", ""}, "{}", "invalid event type"},
      {{"push", ""}, "[1]", "the payload is not a JSON object"},
      {{"push", ""}, "{\"a\":", "the payload is not a JSON object"},
      {{"push", ""}, "", "the payload is not a JSON object"},
  };
  for (const Bad& c : cases) {
    Result<events::WakeupEvent> e = translateWebhook(c.headers, c.body);
    // Ends the test at the first row that is wrongly accepted, because error() below needs a
    // failed result. A wrong message is only an EXPECT, so the remaining rows still run.
    ASSERT_FALSE(e) << c.body;
    EXPECT_EQ(e.error().message(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace tolva::relay
