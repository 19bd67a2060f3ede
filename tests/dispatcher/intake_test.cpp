#include "dispatcher/intake.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "dispatcher/messages.h"
#include "dispatcher/own_comments.h"
#include "dispatcher_harness.h"
#include "support/quote.h"

namespace tolva::dispatcher::testing {
namespace {

// Only deliveries that may take the lock or call a peer leave the I/O thread;
// everything else, bad requests included, is answered there.
TEST(AnswerWakeupAtOnce, OnlyClaudeCommentsAndClosedPullRequestsWait) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  struct Case {
    const char* method;
    const char* body;
    int status;  // 0: left for a worker
  } cases[] = {
      {"GET", "", 405},
      {"POST", "not json", 400},
      {"POST", R"({"event":"ping","repo":"o/n"})", 200},
      {"POST", R"({"event":"action_run","repo":"o/n","branch":"main"})", 200},
      {"POST", R"({"event":"issue_comment","repo":"o/n","issue":1,"comment":"looks good"})", 200},
      {"POST", R"({"event":"issue_comment","repo":"o/n","issue":1,"comment":"/claude fix it"})", 0},
      {"POST", R"({"event":"issue_comment","repo":"o/n","issue":1,"comment":"x \/CLAUDE stop"})", 0},
      {"POST", R"({"event":"issue_comment","repo":"o/n","issue":1,"comment":"\u002fclaude go"})", 0},
      {"POST", R"({"event":"pull_request_closed","repo":"o/n","issue":3})", 0},
  };
  for (const auto& c : cases) {
    // The body is also passed to answerAtOnce as an argument of its own, so the request's reader
    // need not be touched, and bodyRead shows whether it was.
    FakeRequest req(c.method, c.body, false);
    std::optional<ServerResponse> r = answerAtOnce(h.route("/wakeup"), req, c.body);
    EXPECT_EQ(r ? r->status : 0, c.status) << c.method << " " << c.body;
    EXPECT_FALSE(req.bodyRead) << "the body stays for the worker's handler";
  }
  // Only the two ignored events were logged: nothing was done for the others.
  EXPECT_EQ(h.log.lines().size(), 2u);
  // The command rows were left unanswered and no worker ran here, so not even the stop request may
  // have led to an acknowledgement.
  EXPECT_TRUE(h.commenter.comments().empty());
}

// What the I/O thread decoded goes with the request to the worker: the
// handler neither reads the body again nor decodes it a second time.
TEST(AnswerWakeupAtOnce, HandsTheDecodedEventToTheWorker) {
  struct Case {
    std::string body;
    size_t messages;      // to the slot
    std::string comment;  // on the issue
  } cases[] = {
      {commentEvent(5, "/claude fix it"), 1, pickedUpAck("slot-1", "fix it")},
      {commentEvent(5, "/claude stop"), 0, std::string(kStopAck)},
  };
  for (const Case& c : cases) {
    // Declared before the harness, which gets a pointer to it: locals are destroyed in reverse
    // order, so the client outlives its user. Both are new for each case, which lets the counts
    // below start from zero.
    tolva::testing::FakeSlotClient slots;
    Harness h(SlotTable(std::vector<SlotConfig>{{"slot-1", "http://slot.invalid"}}), "", &slots);
    FakeRequest req("POST", c.body, /*readFails=*/true);  // a second read answers 400
    // The call has to come first and on the same request object that the handler gets next, since
    // that is where the decoded event travels. An empty result means that a worker must take over.
    EXPECT_FALSE(answerAtOnce(h.route("/wakeup"), req, c.body).has_value()) << c.body;
    EXPECT_EQ(h.answer("/wakeup", req).status, 200) << c.body;
    EXPECT_FALSE(req.bodyRead) << c.body;
    EXPECT_EQ(slots.messagesTo("slot-1").size(), c.messages) << c.body;
    // The stop case expects its acknowledgement although no slot was ever busy in this harness.
    EXPECT_EQ(h.commenter.comments(), (std::vector<PostedComment>{{"owner/name", 5, c.comment}})) << c.body;
  }
}

TEST(HandleWakeup, RejectsBadRequestsWithoutLookingAtThem) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  struct Case {
    std::string method, body;
    bool readFails;
    int status;
    std::string reply;
  };
  // 69,940 characters, which with the 51 bytes of JSON around them exceed 65,536. The cut falls
  // inside the comment string and leaves it without its closing quote, so what remains does not
  // parse.
  const std::string bigComment(70000 - 60, 'x');
  // The GET row carries a valid command and still gets 405, because the method is judged before
  // the body. Among the POST rows, valid JSON is refused as well when it is not an object, has a
  // second value after the first, or holds a member of the wrong type: an issue of "42" or 4.5
  // rejects the whole event instead of reading as some number.
  const Case cases[] = {
      {"GET", commentEvent(1, "/claude hi"), false, 405, "method not allowed\n"},
      {"PUT", "{}", false, 405, "method not allowed\n"},
      {"POST", "{", true, 400, "failed to read body\n"},
      {"POST", "", false, 400, "invalid JSON\n"},
      {"POST", "not json", false, 400, "invalid JSON\n"},
      {"POST", "[]", false, 400, "invalid JSON\n"},
      {"POST", "\"issue_comment\"", false, 400, "invalid JSON\n"},
      {"POST", "42", false, 400, "invalid JSON\n"},
      {"POST", "true", false, 400, "invalid JSON\n"},
      {"POST", "{\"event\":\"push\"} {}", false, 400, "invalid JSON\n"},
      {"POST", "{\"event\":\"issue_comment\",\"issue\":\"42\"}", false, 400, "invalid JSON\n"},
      {"POST", "{\"event\":\"issue_comment\",\"issue\":4.5}", false, 400, "invalid JSON\n"},
      {"POST", "{\"event\":7}", false, 400, "invalid JSON\n"},
      // A well-formed 70,000-byte event is cut at 65,536 bytes.
      {"POST", "{\"event\":\"issue_comment\",\"repo\":\"o/n\",\"comment\":\"" + bigComment + "\"}",
       false, 400, "invalid JSON\n"},
  };
  for (const Case& c : cases) {
    FakeRequest req(c.method, c.body, c.readFails);
    ServerResponse r = h.answer("/wakeup", req);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 60);
    // The method alone decides a 405, so the body must not have been consumed for it.
    if (c.status == 405) {
      EXPECT_FALSE(req.bodyRead);
    }
  }
  // Malformed requests leave no log line, unlike well-formed events of an unknown type, which
  // leave one each.
  EXPECT_TRUE(h.log.lines().empty());
  EXPECT_TRUE(h.commenter.comments().empty());
}

// Member names match in any letter case ("EVENT", "Repo"), but the event type must match exactly,
// so "Issue_Comment" is ignored. A body of null or {} decodes to an event with empty fields and is
// answered 200 like other ignored types. A comment without a command is dropped without a log
// line.
TEST(HandleWakeup, SortsEventsByType) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  struct Case {
    std::string body;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"{\"event\":\"push\",\"repo\":\"o/n\"}", {"dispatcher: ignoring event type \"push\""}},
      {"null", {"dispatcher: ignoring event type \"\""}},
      {"{}", {"dispatcher: ignoring event type \"\""}},
      {"{\"event\":\"Issue_Comment\",\"comment\":\"/claude x\"}",
       {"dispatcher: ignoring event type \"Issue_Comment\""}},
      {"{\"EVENT\":\"action_run\",\"Repo\":\"o/n\",\"branch\":\"main\",\"status\":\"success\",\"x\":[1]}",
       {"dispatcher: action_run event repo=o/n branch=main status=success (no action)"}},
      {"{\"event\":\"issue_comment\",\"repo\":\"o/n\",\"issue\":3,\"comment\":\"just talk\"}", {}},
      {"{\"event\":\"pull_request_closed\",\"repo\":\"o/n\",\"issue\":9,\"status\":\"merged\"}",
       {"dispatcher: PR#9 merged in repo=o/n \u2014 stopping any assigned slot",
        "dispatcher: no busy slot found for stop: repo=o/n issue=9"}},
  };
  // Index of the first log line that belongs to the current case. The harness is shared, so the
  // log keeps growing; each case compares the lines from here to the end and then moves the index
  // on.
  size_t seen = 0;
  for (const Case& c : cases) {
    ServerResponse r = h.deliver(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, "");
    auto lines = h.log.lines();
    std::vector<std::string> added(lines.begin() + seen, lines.end());
    EXPECT_EQ(added, c.log) << c.body;
    seen = lines.size();
  }
  EXPECT_TRUE(h.commenter.comments().empty());
}

// Whatever an event carries, each log line stays one bounded line: a branch
// or status cannot add lines of its own or reach the terminal.
TEST(HandleWakeup, EventFieldsInLogLinesAreEscapedAndCut) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  // A line break followed by text that looks like a genuine log entry. Written out raw it would
  // read as a second entry; quoted it stays inside the branch field.
  const std::string forged = "main\n2025/03/01 09:15:02 dispatcher: assigned issue=1 repo=o/n to slot=slot-1";
  // Long enough to need cutting in the log, yet with the JSON around it still below the 65,536
  // bytes at which a body is cut. A longer value would give a 400 and never reach the logging
  // under test.
  const std::string huge(65000, 'A');
  // Values are quoted only when they need it: o/n and main print bare, while a space, a control
  // character or excessive length brings quotes. The action_run row with repo "o/n x=1" is still
  // logged as an action_run, whereas the issue_comment row with a bad repo is dropped for it.
  struct Case {
    nlohmann::json event;
    std::string log;
  } cases[] = {
      {{{"event", "action_run"}, {"repo", "o/n"}, {"branch", forged}, {"status", "\x1b[31msuccess"}},
       "dispatcher: action_run event repo=o/n branch=" + quote(forged) +
           " status=\"\\x1b[31msuccess\" (no action)"},
      {{{"event", "action_run"}, {"repo", "o/n x=1"}, {"branch", huge}, {"status", "a\u0085b"}},
       "dispatcher: action_run event repo=\"o/n x=1\" branch=" + quoteCut(huge) +
           " status=\"a\\u0085b\" (no action)"},
      {{{"event", huge}}, "dispatcher: ignoring event type " + quoteCut(huge)},
      {{{"event", "push\nWAKEUP {}"}}, "dispatcher: ignoring event type \"push\\nWAKEUP {}\""},
      {{{"event", "issue_comment"}, {"repo", huge + "/../x"}, {"comment", "/claude x"}},
       "dispatcher: ignoring event with invalid repo " + quoteCut(huge + "/../x")},
      {{{"event", "pull_request_closed"}, {"repo", "o/n"}, {"issue", 9}, {"status", "merged\rFAKE"}},
       "dispatcher: PR#9 \"merged\\rFAKE\" in repo=o/n \u2014 stopping any assigned slot"},
  };
  for (const Case& c : cases) {
    // Position of the first line this event adds. Just that line is compared with the expected
    // text, since a closed pull request logs another one about the missing busy slot; the loop
    // below then checks the form of all the added lines.
    size_t before = h.log.lines().size();
    ASSERT_EQ(h.deliver(c.event.dump()).status, 200);
    auto lines = h.log.lines();
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines[before], c.log);
    for (size_t i = before; i < lines.size(); ++i) {
      // No raw line break, carriage return or escape character may be left, whichever field it
      // came from.
      EXPECT_EQ(lines[i].find_first_of("\n\r\x1b"), std::string::npos) << lines[i];
      EXPECT_LT(lines[i].size(), 1000u);
    }
  }
}

// Stopping when nothing runs is not an error, and neither is a failed comment: the sender still
// gets 200 and the failure goes to the log. The fake records the comment even while it is set to
// fail, so the expected entry shows that posting was attempted.
TEST(HandleWakeup, StopCommandIsAcknowledgedEvenWithoutAWorkingSlot) {
  Harness h({{"slot-1", fakeUrl("slot-1")}});
  h.commenter.failWith("Forgejo returned HTTP 500: down");
  ServerResponse r = h.deliver(commentEvent(12, "/claude Stop"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(h.commenter.comments(),
            (std::vector<PostedComment>{{"owner/name", 12, "Stopping work on this issue."}}));
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{
                               "dispatcher: no busy slot found for stop: repo=owner/name issue=12",
                               "dispatcher: post stop-ack comment failed: Forgejo returned HTTP "
                               "500: down"}));
}

// Where the fake slot client reaches slot-1.
const std::string kSlotUrl = "http://slot-1.invalid";

TEST(HandleWakeup, WorkRequestIsAnsweredAfterItWasAssigned) {
  Harness h({{"slot-1", kSlotUrl}});
  ServerResponse r = h.deliver(commentEvent(42, "/claude"));
  EXPECT_EQ(r.status, 200);
  // Everything happened before the reply: the slot got the message, the
  // comment was posted.
  ASSERT_EQ(h.slots.messagesTo("slot-1").size(), 1u);
  // A bare "/claude" has an empty intent. It is still a work request, and the same placeholder
  // text stands in for the intent in the slot's message and in the comment.
  EXPECT_NE(h.slots.messagesTo("slot-1")[0].find("\"intent\":\"(no specific instructions)\""), std::string::npos);
  EXPECT_EQ(h.commenter.comments(),
            (std::vector<PostedComment>{
                {"owner/name", 42,
                 "Picked up by **slot-1** \u2014 I'll get started on: (no specific instructions)"}}));
}

// A dispatcher the way `dispatcher run` builds it: its comments go through a
// RememberingCommenter; optionally only some users may give commands.
// The token is the developer's own ("alice").
struct GuardedHarness {
  explicit GuardedHarness(std::vector<SlotConfig> configs, std::vector<std::string> allowUsers = {},
                          CommenterPermission* permission = nullptr, std::string repo = "")
      : dispatcher(DispatcherConfig{.selfUrl = defaultDispatcherUrl(), .stateFile = "",
                                    .allowUsers = std::move(allowUsers), .repo = std::move(repo)},
                   SlotTable(configs),
                   DispatcherDeps{.commenter = commenter,
                                  .slotClient = slots,
                                  .logger = log.logger(),
                                  .now = fixedNow,
                                  .ownComments = &commenter,
                                  .permission = permission}) {}
  ServerResponse deliver(const nlohmann::json& event) {
    FakeRequest req("POST", event.dump());
    return dispatcher.intake().handleWakeup(req);
  }
  tolva::testing::FakeSlotClient slots;
  RecordingCommenter forgejo;
  FixedTokenLogin tokenLogin{"alice"};
  RememberingCommenter commenter{forgejo, tokenLogin};
  CapturedLog log;
  Dispatcher dispatcher;
};

nlohmann::json commentBy(const std::string& user, int64_t issue, const std::string& comment,
                         const std::string& repo = "owner/name") {
  return {{"event", "issue_comment"}, {"repo", repo},       {"issue", issue},
          {"title", "Title"},         {"user", user},       {"comment", comment}};
}

// Names that are not owner/name, each of which would change the API path of
// an acknowledgement (or make it ambiguous).
const std::vector<std::string> kBadRepos = {
    "a/b/../../../admin/x", "../x", "a/..", "./b", "a", "a/b/c", "", "a/b?x=1", "a/b#f", "a%2F/b",
    "a b/c", "o/n\n", "\xC3\xA4/b", "/b", "a/", "a\\b/c", "o/n/", "a//b", std::string("o/n\0", 4)};

// The repo is checked before the event is acted on, so a work request, a stop and a closed pull
// request all end in the same single log line. The last name in the list is built with an explicit
// length of 4 to keep its trailing NUL byte, which a plain literal would lose.
TEST(HandleWakeup, EventWithAnInvalidRepoIsLoggedAndDropped) {
  Harness h({{"slot-1", kSlotUrl}});
  for (const std::string& repo : kBadRepos) {
    const nlohmann::json closed = {
        {"event", "pull_request_closed"}, {"repo", repo}, {"issue", 7}, {"status", "merged"}};
    for (const nlohmann::json& event :
         {commentBy("alice", 7, "/claude fix it", repo), commentBy("alice", 7, "/claude stop", repo), closed}) {
      SCOPED_TRACE(event.dump());
      size_t before = h.log.lines().size();
      ServerResponse r = h.deliver(event.dump());
      EXPECT_EQ(r.status, 200);
      auto lines = h.log.lines();
      // Comparing the whole list of added lines, and not just the last one, also rules out a
      // second line such as the one about a missing busy slot.
      EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
                std::vector<std::string>{"dispatcher: ignoring event with invalid repo " + quote(repo)});
    }
  }
  EXPECT_TRUE(h.commenter.comments().empty());
  EXPECT_TRUE(h.slots.calls().empty());
  // A request can also wait in the queue without a slot call, so the queue has to be checked on
  // its own.
  EXPECT_TRUE(h.dispatcher->queueSnapshot().empty());
}

// Issue numbers start at 1. A missing number reads as 0, which every slot
// that never opened a pull request would match as its PR; a negative one
// would reach the Forgejo API path. Neither reaches a slot or the forge.
TEST(HandleWakeup, EventWithoutAValidIssueNumberIsLoggedAndDropped) {
  Harness h({{"slot-1", kSlotUrl}});
  struct Case {
    std::optional<int64_t> issue;  // nullopt: no "issue" member
    std::string shown;
  };
  // An absent number and an explicit 0 must give the same log line. The smallest 64-bit value has
  // no positive counterpart, so it shows that the number is printed without being negated.
  const Case cases[] = {{std::nullopt, "0"},
                        {0, "0"},
                        {-5, "-5"},
                        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"}};
  for (const Case& c : cases) {
    // Built anew for each case, because the loop below writes the issue number into the events.
    std::vector<nlohmann::json> events = {
        {{"event", "issue_comment"}, {"repo", "owner/name"}, {"user", "alice"}, {"comment", "/claude fix it"}},
        {{"event", "issue_comment"}, {"repo", "owner/name"}, {"user", "alice"}, {"comment", "/claude stop"}},
        {{"event", "pull_request_closed"}, {"repo", "owner/name"}, {"status", "merged"}}};
    for (nlohmann::json& event : events) {
      if (c.issue) event["issue"] = *c.issue;
      SCOPED_TRACE(event.dump());
      size_t before = h.log.lines().size();
      EXPECT_EQ(h.deliver(event.dump()).status, 200);
      auto lines = h.log.lines();
      EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
                std::vector<std::string>{"dispatcher: ignoring " + event["event"].get<std::string>() +
                                         " event without a valid issue number (issue=" + c.shown +
                                         ") repo=owner/name"});
    }
  }
  EXPECT_TRUE(h.commenter.comments().empty());
  EXPECT_TRUE(h.slots.calls().empty());
  EXPECT_TRUE(h.dispatcher->queueSnapshot().empty());
  // The closed events must not have matched the idle slot either.
  EXPECT_EQ(h.slot("slot-1").status, "free");
}

TEST(HandleWakeup, OwnAcknowledgementDeliveredBackIsIgnored) {
  GuardedHarness h({{"slot-1", kSlotUrl}});
  // The second /claude is what makes the echo a hazard. The intent is "fix /claude thing", and the
  // acknowledgement quotes it, so that text parses as a command in its own right, with the intent
  // "thing".
  const std::string request = "/claude fix /claude thing";
  const std::string ack = "Picked up by **slot-1** \u2014 I'll get started on: fix /claude thing";
  // The token is the developer's own: the acknowledgement comes back under
  // the same login as the request.
  ASSERT_EQ(h.deliver(commentBy("alice", 7, request)).status, 200);
  ASSERT_EQ(h.forgejo.comments(), (std::vector<PostedComment>{{"owner/name", 7, ack}}));
  ASSERT_EQ(h.slots.messagesTo("slot-1").size(), 1u);

  // The echo has the same login and issue as a genuine follow-up, so the remembered text is what
  // tells them apart. Unrecognised, it would go to slot-1 as a follow-up and bring yet another
  // acknowledgement.
  ASSERT_EQ(h.deliver(commentBy("alice", 7, ack)).status, 200);
  EXPECT_EQ(h.slots.messagesTo("slot-1").size(), 1u);  // no follow-up nobody wrote
  EXPECT_EQ(h.forgejo.comments().size(), 1u);
  EXPECT_EQ(h.log.lines().back(), "dispatcher: ignoring own comment on issue=7 repo=owner/name");

  // A person writing the same /claude line in other words is heard.
  ASSERT_EQ(h.deliver(commentBy("alice", 7, "Please:\n" + request)).status, 200);
  ASSERT_EQ(h.slots.messagesTo("slot-1").size(), 2u);
  // The text before the command changes the comment but not the parsed intent, so the slot gets
  // the same instruction as the first time.
  EXPECT_NE(h.slots.messagesTo("slot-1")[1].find("\"intent\":\"fix /claude thing\""), std::string::npos);
  const std::string followUpAck = "**slot-1** received your follow-up: fix /claude thing";
  EXPECT_EQ(h.forgejo.comments().back(), (PostedComment{"owner/name", 7, followUpAck}));
  // ... and that acknowledgement is recognised as well, on its own issue only.
  ASSERT_EQ(h.deliver(commentBy("alice", 8, followUpAck)).status, 200);
  // Issue 8 came first on purpose: the copy there must not use up the entry remembered for issue
  // 7. It is not recognised as an echo, but it sends nothing to slot-1 either, which is still
  // working on issue 7.
  ASSERT_EQ(h.deliver(commentBy("alice", 7, followUpAck)).status, 200);
  EXPECT_EQ(h.log.lines().back(), "dispatcher: ignoring own comment on issue=7 repo=owner/name");
  EXPECT_EQ(h.slots.messagesTo("slot-1").size(), 2u);
}

// Repeating an acknowledgement spends nothing unless the token's login wrote
// it: a copy by another user is heard as that user's comment, and the real
// echo is still recognised.
TEST(HandleWakeup, OnlyTheTokensLoginCanClaimAnAcknowledgement) {
  GuardedHarness h({{"slot-1", kSlotUrl}}, {"alice"});
  const std::string ack = "Picked up by **slot-1** \u2014 I'll get started on: fix /claude thing";
  ASSERT_EQ(h.deliver(commentBy("alice", 7, "/claude fix /claude thing")).status, 200);
  ASSERT_EQ(h.forgejo.comments(), (std::vector<PostedComment>{{"owner/name", 7, ack}}));
  // The login is looked up only once a comment's text matches a remembered one, so an ordinary
  // request costs no lookup.
  EXPECT_EQ(h.tokenLogin.asked(), 0);  // nothing matched yet

  // The text and the issue match but the login does not, so the comment goes on to the list of
  // allowed users and is refused there. The remembered entry has to survive this for the next
  // delivery to be recognised.
  ASSERT_EQ(h.deliver(commentBy("mallory", 7, ack)).status, 200);
  EXPECT_EQ(h.log.lines().back(),
            "dispatcher: ignoring /claude from user \"mallory\" on issue=7 repo=owner/name (not allowed)");
  // Logins are compared without regard to letter case: "Alice" matches the token's "alice".
  ASSERT_EQ(h.deliver(commentBy("Alice", 7, ack)).status, 200);  // the echo
  EXPECT_EQ(h.log.lines().back(), "dispatcher: ignoring own comment on issue=7 repo=owner/name");
  EXPECT_EQ(h.slots.messagesTo("slot-1").size(), 1u);
  EXPECT_EQ(h.forgejo.comments().size(), 1u);

  // While the login is unknown nothing claims: the echo is a comment like any
  // other (here a follow-up from an allowed user).
  const std::string followUpAck = "**slot-1** received your follow-up: again /claude";
  ASSERT_EQ(h.deliver(commentBy("alice", 7, "/claude again /claude")).status, 200);
  ASSERT_EQ(h.forgejo.comments().back().body, followUpAck);
  h.tokenLogin.set(std::nullopt);
  ASSERT_EQ(h.deliver(commentBy("alice", 7, followUpAck)).status, 200);
  // The three messages are the first request, the follow-up "again /claude", and the echo that
  // nobody claimed. That echo ends in "/claude", so it counts as a command with an empty intent.
  EXPECT_EQ(h.slots.messagesTo("slot-1").size(), 3u);
}

TEST(HandleWakeup, RequiredPermissionIsCheckedAfterTheOtherGuards) {
  // Stands in for the forge's permission lookup. It records each question before answering, and
  // for a login it does not know it returns an error, not a low permission.
  struct Source : PermissionSource {
    Result<Permission> permissionOf(const std::string& repo, const std::string& login) override {
      asked.push_back(repo + " " + login);
      if (login == "writer") return Permission::kWrite;
      if (login == "reader") return Permission::kRead;
      return fail("Forgejo returned HTTP 403: Only admins can query all permissions");
    }
    std::vector<std::string> asked;
  } source;
  CommenterPermission permission(source, Permission::kWrite);
  // "stranger" is on the list of allowed users so that it gets as far as the permission check.
  // "mallory" is not, and must be refused without a lookup.
  GuardedHarness h({{"slot-1", kSlotUrl}}, {"writer", "reader", "stranger"}, &permission);
  struct Case {
    std::string user, comment, log;
  } cases[] = {
      {"reader", "/claude fix it",
       "dispatcher: ignoring /claude from user \"reader\" on issue=7 repo=owner/name (permission read, write required)"},
      {"reader", "/claude stop",
       "dispatcher: ignoring /claude from user \"reader\" on issue=7 repo=owner/name (permission read, write required)"},
      {"stranger", "/claude fix it",
       "dispatcher: ignoring /claude from user \"stranger\" on issue=7 repo=owner/name (permission check "
       "failed: Forgejo returned HTTP 403: Only admins can query all permissions)"},
      {"mallory", "/claude fix it",  // refused by --allow-user first: Forgejo is not asked
       "dispatcher: ignoring /claude from user \"mallory\" on issue=7 repo=owner/name (not allowed)"},
  };
  // A failed lookup refuses the command just as too low a permission does, and the log line gives
  // the reason. Stop commands go through the same check as work requests.
  for (const Case& c : cases) {
    ASSERT_EQ(h.deliver(commentBy(c.user, 7, c.comment)).status, 200);
    EXPECT_EQ(h.log.lines().back(), c.log);
  }
  EXPECT_TRUE(h.slots.calls().empty());
  EXPECT_TRUE(h.forgejo.comments().empty());
  ASSERT_EQ(h.deliver(commentBy("writer", 7, "/claude fix it")).status, 200);
  EXPECT_EQ(h.slots.messagesTo("slot-1").size(), 1u);
  ASSERT_EQ(h.deliver(commentBy("Writer", 7, "/claude stop")).status, 200);
  EXPECT_EQ(h.forgejo.comments().size(), 2u);
  // Four deliveries by reader and writer led to one question for each of them, so an answer is
  // reused for the same repo and login, even when the letter case differs ("writer", "Writer").
  // The order of the entries follows the deliveries.
  EXPECT_EQ(source.asked, (std::vector<std::string>{"owner/name reader", "owner/name stranger",
                                                    "owner/name writer"}));
}

TEST(HandleWakeup, CommandsFromUsersNotAllowedAreIgnored) {
  GuardedHarness h({{"slot-1", kSlotUrl}}, {"alice", "bob"});
  // Names are compared as a whole, so "alice2" does not pass for "alice", and an empty user name
  // is refused like an unknown one.
  struct Case {
    std::string user, comment, log;
  } cases[] = {
      {"mallory", "/claude fix it",
       "dispatcher: ignoring /claude from user \"mallory\" on issue=7 repo=owner/name (not allowed)"},
      {"mallory", "/claude stop",
       "dispatcher: ignoring /claude from user \"mallory\" on issue=7 repo=owner/name (not allowed)"},
      {"", "/claude cancel", "dispatcher: ignoring /claude from user \"\" on issue=7 repo=owner/name (not allowed)"},
      {"alice2", "/claude x", "dispatcher: ignoring /claude from user \"alice2\" on issue=7 repo=owner/name (not allowed)"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(h.deliver(commentBy(c.user, 7, c.comment)).status, 200);
    EXPECT_EQ(h.log.lines().back(), c.log);
  }
  // Taken before a comment without a command is delivered: a user who is not allowed is logged
  // only when trying to give one.
  size_t logged = h.log.lines().size();
  ASSERT_EQ(h.deliver(commentBy("mallory", 7, "just talking")).status, 200);
  EXPECT_EQ(h.log.lines().size(), logged);  // not a command: nothing to say
  EXPECT_TRUE(h.slots.calls().empty());
  EXPECT_TRUE(h.forgejo.comments().empty());
  // Refused requests must not be waiting for a free slot either, or they would be carried out
  // later.
  EXPECT_TRUE(h.dispatcher.queueSnapshot().empty());

  // Allowed users, in any letter case, are served as before.
  ASSERT_EQ(h.deliver(commentBy("Alice", 7, "/claude fix it")).status, 200);
  EXPECT_EQ(h.slots.messagesTo("slot-1").size(), 1u);
  // The stop comes from a different allowed user than the one who asked for the work; being on the
  // list is enough.
  ASSERT_EQ(h.deliver(commentBy("BOB", 7, "/claude stop")).status, 200);
  EXPECT_EQ(h.forgejo.comments(),
            (std::vector<PostedComment>{{"owner/name", 7, "Picked up by **slot-1** \u2014 I'll get started on: fix it"},
                                        {"owner/name", 7, "Stopping work on this issue."}}));
}

// A permission source that grants write to everyone and counts the askings.
struct CountingPermissions : PermissionSource {
  Result<Permission> permissionOf(const std::string& repo, const std::string& login) override {
    asked.push_back(repo + " " + login);
    return Permission::kWrite;
  }
  std::vector<std::string> asked;
};

// One repository per dispatcher: another repository's events (an
// organisation-wide webhook delivers them all) are dropped with a log line,
// on the I/O thread, before the permission check or any slot or Forgejo
// request; the repository's own name in another letter case is served. (A
// name that is no owner/name is refused as invalid first.)
TEST(HandleWakeup, EventsOfAnotherRepositoryAreDroppedBeforeAnyRequest) {
  CountingPermissions source;
  CommenterPermission permission(source, Permission::kWrite);
  GuardedHarness h({{"slot-1", kSlotUrl}, {"slot-2", fakeUrl("slot-2")}}, {}, &permission, "owner/name");
  ASSERT_EQ(h.deliver(commentBy("bob", 7, "/claude fix it")).status, 200);
  ASSERT_EQ(h.slots.calls().size(), 2u);  // identity check and dispatch
  auto state = [&] {
    FakeRequest slots("GET"), queue("GET");
    return h.dispatcher.controlApi().handleSlots(slots).body + h.dispatcher.controlApi().handleQueue(queue).body;
  };
  const std::string stateBefore = state();
  const auto askedBefore = source.asked;
  const std::vector<Route> routes = h.dispatcher.routes();
  const Route& wakeup = *std::find_if(routes.begin(), routes.end(), [](const Route& r) { return r.path == "/wakeup"; });

  struct Case {
    nlohmann::json event;
    std::string shown;  // the event's repo as the log line shows it
  } cases[] = {
      {commentBy("bob", 7, "/claude fix it", "evil/other"), "evil/other"},
      {commentBy("bob", 8, "/claude fix it", "evil/other"), "evil/other"},
      {commentBy("bob", 7, "/claude stop", "evil/other"), "evil/other"},
      {{{"event", "pull_request_closed"}, {"repo", "evil/other"}, {"issue", 7}, {"status", "merged"}}, "evil/other"},
      {commentBy("bob", 7, "/claude fix it", "owner/name2"), "owner/name2"},
      {commentBy("bob", 7, "/claude fix it", "owner/nam"), "owner/nam"},
      {commentBy("bob", 7, "/claude fix it", "evil.org/x-y_z"), "evil.org/x-y_z"},
      {commentBy("bob", 7, "just talking", "evil/other"), "evil/other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.dump());
    const std::string body = c.event.dump();
    FakeRequest quick("POST", body);
    std::optional<ServerResponse> r = answerAtOnce(wakeup, quick, body);
    ASSERT_TRUE(r.has_value()) << "answered on the I/O thread";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(h.log.lines().back(),
              "dispatcher: ignoring event for repo=" + c.shown + " (this dispatcher serves owner/name)");
    ASSERT_EQ(h.deliver(c.event).status, 200);
    EXPECT_EQ(h.log.lines().back(),
              "dispatcher: ignoring event for repo=" + c.shown + " (this dispatcher serves owner/name)");
  }
  EXPECT_EQ(h.slots.calls().size(), 2u);
  EXPECT_EQ(h.forgejo.comments().size(), 1u);  // the first assignment's
  EXPECT_EQ(source.asked, askedBefore);
  EXPECT_EQ(state(), stateBefore);

  // The same repository, its letters in another case, is served.
  ASSERT_EQ(h.deliver(commentBy("bob", 9, "/claude stop", "Owner/Name")).status, 200);
  EXPECT_EQ(h.forgejo.comments().back(), (PostedComment{"Owner/Name", 9, "Stopping work on this issue."}));
}

// A /claude in a review's body or line comment (carried in "comment") is
// taken like one in a comment on the pull request: same grammar, guards and
// routing; a review without one causes nothing.
TEST(HandleWakeup, ReviewKindsCarryClaudeLikeAComment) {
  const std::vector<std::string> kinds = {"issue_comment", "pull_request_review_approved",
                                          "pull_request_review_rejected", "pull_request_review_comment"};
  struct Outcome {
    std::vector<std::string> slotMessages;
    std::vector<PostedComment> comments;
    std::vector<std::string> log;
    std::vector<std::string> asked;
  };
  // Work on pull request 9, a follow-up, a stop, a refused user and a user
  // below the required permission, then a review text without a command.
  auto run = [](const std::string& kind) {
    CountingPermissions source;
    struct Gate : PermissionSource {
      PermissionSource& inner;
      explicit Gate(PermissionSource& s) : inner(s) {}
      Result<Permission> permissionOf(const std::string& repo, const std::string& login) override {
        if (login == "reader") return Permission::kRead;
        return inner.permissionOf(repo, login);
      }
    } gate(source);
    CommenterPermission permission(gate, Permission::kWrite);
    GuardedHarness h({{"slot-1", kSlotUrl}}, {"bob", "reader"}, &permission, "owner/name");
    auto review = [&](const std::string& user, const std::string& text) {
      nlohmann::json e = commentBy(user, 9, text);
      e["event"] = kind;
      return e;
    };
    for (const nlohmann::json& e : {review("bob", "Looks close.\n/claude fix the nits"),
                                    review("bob", "/claude also the docs"), review("mallory", "/claude go"),
                                    review("reader", "/claude go"), review("bob", "/CLAUDE stop")}) {
      EXPECT_EQ(h.deliver(e).status, 200) << e.dump();
    }
    const size_t logged = h.log.lines().size();
    const std::vector<Route> routes = h.dispatcher.routes();
    const std::string plain = review("bob", "LGTM, ship it").dump();
    FakeRequest quick("POST", plain);
    const Route& wakeup =
        *std::find_if(routes.begin(), routes.end(), [](const Route& route) { return route.path == "/wakeup"; });
    std::optional<ServerResponse> r = answerAtOnce(wakeup, quick, plain);
    EXPECT_TRUE(r.has_value() && r->status == 200) << kind;
    EXPECT_EQ(h.deliver(nlohmann::json::parse(plain)).status, 200);
    EXPECT_EQ(h.log.lines().size(), logged) << kind << ": a review without /claude says nothing";
    return Outcome{h.slots.messagesTo("slot-1"), h.forgejo.comments(), h.log.lines(), source.asked};
  };
  const Outcome comment = run("issue_comment");
  ASSERT_EQ(comment.comments.size(), 3u);  // picked up, follow-up, stop
  EXPECT_EQ(comment.comments.front().body, pickedUpAck("slot-1", "fix the nits"));
  EXPECT_EQ(comment.slotMessages.size(), 3u);  // dispatch, follow-up, stop
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    const Outcome got = run(kind);
    EXPECT_EQ(got.slotMessages, comment.slotMessages);
    EXPECT_EQ(got.comments, comment.comments);
    EXPECT_EQ(got.log, comment.log);
    EXPECT_EQ(got.asked, comment.asked);
  }
}

}  // namespace
}  // namespace tolva::dispatcher::testing
