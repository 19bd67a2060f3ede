/*
 * Checks the two workflow commands, listing the workflow files and dispatching one, from their
 * options down to the request sent and the text printed. A CiTestWorld supplies the fake HTTP
 * client, the environment that holds the token, and the output streams. The commands return a
 * status whose error message names the step that failed, and print nothing to `out` when they
 * fail. Validation of names and inputs and the token lookup must come before the first request, so
 * those tests also check that nothing was sent.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ci/ci_options.h"
#include "fakes/forge_test_world.h"
#include "ci/workflows.h"

namespace tolva::ci {
namespace {

using testing::api;
using testing::kApi;
using TestWorld = testing::CiTestWorld;

// This is the first of the directories the list command tries; a test that replies here with 200
// sees a single request.
const std::string kListUrl = api("repos/ravik/tolva/contents/.forgejo/workflows");

WorkflowListOptions options() {
  WorkflowListOptions o;
  o.host = testing::kHost;
  o.repo = "ravik/tolva";
  return o;
}

// The ref is left at its default, which the dispatch bodies further down show to be "main".
WorkflowRunOptions runOptions(std::string workflow) {
  WorkflowRunOptions o;
  o.host = testing::kHost;
  o.repo = "ravik/tolva";
  o.args = {std::move(workflow)};
  return o;
}

TEST(WorkflowCommands, ListPrintsEveryEntry) {
  TestWorld w;
  // At 45 characters the name is wider than the 40-character FILE column, which checks that a long
  // name is printed whole and pushes its path to the right.
  const std::string longName(45, 'w');
  w.http.reply(kListUrl, 200,
               R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},)"
               R"({"name":"README","path":".forgejo/workflows/README","type":"file"},)"
               R"({"name":"shared","path":".forgejo/workflows/shared","type":"dir"},)"
               R"({"name":")" +
                   longName + R"(","path":"p"}])");
  ASSERT_TRUE(runWorkflowList(options(), w.world));
  // Names are padded to 40 characters and followed by a space: "ci.yml" has 6, so 34 spaces are
  // added. The README and the directory are printed too, because entries are not filtered by
  // extension or type.
  EXPECT_EQ(w.out.str(), "FILE" + std::string(36, ' ') + " PATH\n" + std::string(80, '-') +
                             "\n"
                             "ci.yml" +
                             std::string(34, ' ') +
                             " .forgejo/workflows/ci.yml\n"
                             "README" +
                             std::string(34, ' ') +
                             " .forgejo/workflows/README\n"
                             "shared" +
                             std::string(34, ' ') + " .forgejo/workflows/shared\n" + longName +
                             " p\n");
  ASSERT_EQ(w.http.sent.size(), 1u);
  EXPECT_EQ(w.http.sent[0].method, "GET");
  EXPECT_EQ(w.http.sent[0].headers,
            (HeaderList{{"Authorization", "token tok-ci"}, {"Accept", "application/json"}}));
}

TEST(WorkflowCommands, ListOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Nullopt means the command succeeds. A null listing counts as an empty one, but a single
    // object is an error, since the forge answers that way for a file and not for a directory.
    std::optional<std::string> error;
    std::string out;
  } cases[] = {
      {"empty directory", 200, "[]", std::nullopt, "no workflows found\n"},
      {"null listing", 200, "null", std::nullopt, "no workflows found\n"},
      {"no workflows directory", 404, "{\"message\":\"GetContentsOrList\"}\n",
       "listing workflows: HTTP 404: {\"message\":\"GetContentsOrList\"}\n", ""},
      {"a single file object is not a listing", 200, R"({"name":"x"})",
       "listing workflows: json: cannot unmarshal object into Go value of type "
       "[]main.workflowFile",
       ""},
  };
  for (const auto& c : cases) {
    TestWorld w;
    w.http.reply(kListUrl, c.status, c.body);
    auto st = runWorkflowList(options(), w.world);
    if (c.error) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    }
    // Checked for failures as well: an error must leave the output empty, without a table heading
    // already written.
    EXPECT_EQ(w.out.str(), c.out) << c.name;
  }
}

TEST(WorkflowCommands, Dispatch) {
  struct Case {
    std::string ref;
    int status;
    std::string body;
    std::optional<std::string> error;
    std::string wantBody, wantOut;
  } cases[] = {
      {"main", 204, "", std::nullopt, R"({"ref":"main"})", "Dispatched ci.yml on ref \"main\"\n"},
      {"feat/\"q\"<x>", 201, "{}", std::nullopt, R"({"ref":"feat/\"q\"\u003cx\u003e"})",
       "Dispatched ci.yml on ref \"feat/\\\"q\\\"<x>\"\n"},
      {"main", 302, "", std::nullopt, R"({"ref":"main"})", "Dispatched ci.yml on ref \"main\"\n"},
      {"nope", 422, "{\"message\":\"ref not found\"}\n",
       "dispatching workflow: HTTP 422: {\"message\":\"ref not found\"}\n", R"({"ref":"nope"})",
       ""},
  };
  const std::string url =
      api("repos/ravik/tolva/actions/workflows/ci.yml/dispatches");
  for (const auto& c : cases) {
    TestWorld w;
    w.http.reply(url, c.status, c.body);
    auto o = runOptions("ci.yml");
    o.ref = c.ref;
    auto st = runWorkflowRun(o, w.world);
    if (c.error) {
      ASSERT_FALSE(st) << c.ref;
      EXPECT_EQ(st.error().message(), *c.error);
    } else {
      ASSERT_TRUE(st) << c.ref << ": " << st.error().message();
    }
    EXPECT_EQ(w.out.str(), c.wantOut);
    // Exactly one request, also for the 302: a redirect is not followed, and a failed dispatch is
    // not repeated.
    ASSERT_EQ(w.http.sent.size(), 1u);
    const HttpRequest& req = w.http.sent[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, url);
    EXPECT_EQ(req.body, c.wantBody);
    // Unlike the listing's GET, this request has a JSON body, so a Content-Type header is expected
    // as well.
    EXPECT_EQ(req.headers, (HeaderList{{"Authorization", "token tok-ci"},
                                       {"Content-Type", "application/json"},
                                       {"Accept", "application/json"}}));
  }
}

TEST(WorkflowCommands, TokenAndTransportFailures) {
  {
    TestWorld w;
    // Emptying the environment takes the token away, so the command has to stop before it sends a
    // request.
    w.env.clear();
    auto st = runWorkflowRun(runOptions("ci.yml"), w.world);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
    EXPECT_TRUE(w.http.sent.empty());
  }
  {
    TestWorld w;
    // A failure below HTTP gets the same "listing workflows: " prefix as an HTTP status does, with
    // the transport's own text kept after it.
    w.http.failOn(kListUrl, "Get \"" + kListUrl + "\": tls: bad certificate");
    auto st = runWorkflowList(options(), w.world);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "listing workflows: Get \"" + kListUrl + "\": tls: bad certificate");
  }
}

// The file name becomes one segment of the request path, so a slash, "..", "?", "#" or "%" could
// lead to another route or start a query, and such names are refused. Inputs are split at the
// first "=": "notes=a=b" gives the value "a=b", and "empty=" gives an empty string. A repeated key
// keeps its last value, so version ends as 1.3, and the keys come out sorted. Without inputs the
// body has no "inputs" member.
TEST(WorkflowCommands, NamesAndInputsAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::vector<std::string> inputs;
    std::string wantError;  // empty: dispatched
    std::string wantBody;
  } cases[] = {
      {"ci.yml", {}, "", R"({"ref":"main"})"},
      {"release.yaml", {"version=1.2", "notes=a=b", "empty=", "version=1.3"}, "",
       R"({"ref":"main","inputs":{"empty":"","notes":"a=b","version":"1.3"}})"},
      {"../../../user/keys", {}, "invalid workflow file name \"../../../user/keys\"", ""},
      {"ci.yml?ref=x", {}, "invalid workflow file name \"ci.yml?ref=x\"", ""},
      {"ci.yml#x", {}, "invalid workflow file name \"ci.yml#x\"", ""},
      {"ci%2Fyml", {}, "invalid workflow file name \"ci%2Fyml\"", ""},
      {"ci\\yml", {}, "invalid workflow file name \"ci\\\\yml\"", ""},
      {"ci\nyml", {}, "invalid workflow file name \"ci\\nyml\"", ""},
      {"..", {}, "invalid workflow file name \"..\"", ""},
      {"", {}, "invalid workflow file name \"\"", ""},
      {"ci.yml", {"novalue"}, "invalid --input \"novalue\": want key=value", ""},
      {"ci.yml", {"=x"}, "invalid --input \"=x\": want key=value", ""},
  };
  for (const auto& c : cases) {
    TestWorld w;
    const std::string url =
        api("repos/ravik/tolva/actions/workflows/") + c.name + "/dispatches";
    // The reply is registered for the refused names too. If one got through unchanged, it would be
    // answered with 204 and the dispatch would succeed, which the failure check would catch.
    w.http.reply(url, 204, "");
    WorkflowRunOptions o = runOptions(c.name);
    o.inputs = c.inputs;
    Status st = runWorkflowRun(o, w.world);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      ASSERT_EQ(w.http.sent.size(), 1u);
      EXPECT_EQ(w.http.sent[0].body, c.wantBody);
    } else {
      ASSERT_FALSE(st) << c.name;
      // Just the start of the message is compared, so the text after it may change without
      // breaking the case.
      EXPECT_EQ(st.error().message().substr(0, c.wantError.size()), c.wantError);
      EXPECT_TRUE(w.http.sent.empty()) << c.name;
    }
  }
}

// The directories are tried in the order .forgejo, .gitea, .github, and a 404 moves on to the next
// one. The .github reply is registered so that reading too far would show up as "old.yml" in the
// output and as a third URL.
TEST(WorkflowCommands, ListLooksWhereTheForgeLooks) {
  const std::string base = api("repos/ravik/tolva/contents/");
  TestWorld w;
  w.http.reply(base + ".forgejo/workflows", 404, "forgejo dir missing");
  w.http.reply(base + ".gitea/workflows", 200, R"([{"name":"ci.yml","path":".gitea/workflows/ci.yml"}])");
  w.http.reply(base + ".github/workflows", 200, R"([{"name":"old.yml","path":".github/workflows/old.yml"}])");
  ASSERT_TRUE(runWorkflowList(options(), w.world));
  // The first directory that exists wins; the next is not read.
  EXPECT_NE(w.out.str().find(".gitea/workflows/ci.yml"), std::string::npos);
  EXPECT_EQ(w.out.str().find("old.yml"), std::string::npos);
  EXPECT_EQ(w.http.urls(), (std::vector<std::string>{base + ".forgejo/workflows", base + ".gitea/workflows"}));

  TestWorld other;  // a failure other than 404 is not passed over
  other.http.reply(base + ".forgejo/workflows", 500, "boom");
  // A 500 says nothing about whether the directory exists, so the command reports it instead of
  // trying the next directory.
  Status st = runWorkflowList(options(), other.world);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listing workflows: HTTP 500: boom");
}

TEST(WorkflowCommands, ListAsJson) {
  struct Case {
    std::string body;
    std::string out;
  } cases[] = {
      {R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},{"name":"a&b","path":"p"}])",
       R"({"workflows":[{"name":"ci.yml","path":".forgejo/workflows/ci.yml"},{"name":"a\u0026b","path":"p"}]})"
       "\n"},
      {"[]", R"({"workflows":[]})"
             "\n"},
  };
  for (const Case& c : cases) {
    TestWorld w;
    w.http.reply(kListUrl, 200, c.body);
    WorkflowListOptions o = options();
    o.json = true;
    ASSERT_TRUE(runWorkflowList(o, w.world)) << c.body;
    EXPECT_EQ(w.out.str(), c.out);
  }
}

}  // namespace
}  // namespace tolva::ci
