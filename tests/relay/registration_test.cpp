// Which registrations the relay takes, and which events reach them.
#include <gtest/gtest.h>

#include "relay/registration.h"

namespace tolva::relay {
namespace {

TEST(Registration, DecodesTheRecordTheProgramSends) {
  Result<AgentRegistration> r = decodeRegistration(agentRegistrationJson({"ravik/tolva", 42, "", "http://10.0.0.2:19999/wakeup"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->repo, "ravik/tolva");
  EXPECT_EQ(r->issue, 42);
  EXPECT_EQ(r->branch, "");
  EXPECT_EQ(r->url, "http://10.0.0.2:19999/wakeup");
}

TEST(Registration, RefusesValuesThatCannotBeCalledSafely) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"nonsense", "invalid JSON"},
      {"[]", "expected a JSON object"},
      {R"({"repo":"a/b","url":"http://h/w","issue":"4"})",
       "json: cannot unmarshal string into Go struct field .issue of type int64"},
      {R"({"repo":"a/b/../../x","url":"http://h/w"})", R"(invalid repository "a/b/../../x": expected owner/name)"},
      {R"({"repo":"a/b","url":"http://h/w","issue":-1})", "invalid issue -1: must not be negative"},
      {R"({"repo":"a/b","url":"http://h/w","branch":"x\ny"})", R"(invalid branch "x\ny")"},
      {R"({"repo":"a/b","url":""})", R"(invalid url "": empty)"},
      {R"({"repo":"a/b","url":"file:///etc/passwd"})", R"(invalid url "file:///etc/passwd": the scheme must be http or https)"},
      {R"({"repo":"a/b","url":"gopher://h/x"})", R"(invalid url "gopher://h/x": the scheme must be http or https)"},
      {R"({"repo":"a/b","url":"10.0.0.2:19999/wakeup"})", R"(invalid url "10.0.0.2:19999/wakeup": cannot be parsed)"},
      {R"({"repo":"a/b","url":"http:///wakeup"})", R"(invalid url "http:///wakeup": no host)"},
      {R"({"repo":"a/b","url":"http://h/a b"})", R"(invalid url "http://h/a b": contains spaces or control characters)"},
  };
  for (const Case& c : cases) {
    Result<AgentRegistration> r = decodeRegistration(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
  EXPECT_FALSE(decodeRegistration(R"({"repo":"a/b","url":"http://h/)" + std::string(kMaxUrlLength, 'x') + "\"}"));
  EXPECT_TRUE(decodeRegistration(R"({"repo":"a/b","url":"HTTPS://h.example:8443/w?x=1"})"));
}

TEST(Registration, MatchesByRepositoryIssueBranchOrWildcard) {
  auto event = [](std::string repo, int64_t issue, std::string branch) {
    events::WakeupEvent e;
    e.event = "x";
    e.repo = std::move(repo);
    e.issue = issue;
    e.branch = std::move(branch);
    return e;
  };
  const AgentRegistration wildcard{"ravik/tolva", 0, "", "u"};
  const AgentRegistration issue7{"ravik/tolva", 7, "", "u"};
  const AgentRegistration branchX{"ravik/tolva", 0, "feat/x", "u"};
  const AgentRegistration both{"ravik/tolva", 7, "feat/x", "u"};
  struct Case {
    const AgentRegistration& reg;
    events::WakeupEvent e;
    bool matches;
  };
  const Case cases[] = {
      {wildcard, event("ravik/tolva", 7, ""), true},
      {wildcard, event("ravik/tolva", 0, "main"), true},
      {wildcard, event("Ravik/Tolva", 0, ""), true},
      {wildcard, event("ravik/other", 7, ""), false},
      {wildcard, event("", 0, ""), false},
      {issue7, event("ravik/tolva", 7, ""), true},
      {issue7, event("ravik/tolva", 8, ""), false},
      {issue7, event("ravik/tolva", 0, "feat/x"), false},
      {branchX, event("ravik/tolva", 0, "feat/x"), true},
      {branchX, event("ravik/tolva", 0, "feat/X"), false},
      {branchX, event("ravik/tolva", 7, ""), false},
      {both, event("ravik/tolva", 7, ""), true},
      {both, event("ravik/tolva", 0, "feat/x"), true},
      {both, event("ravik/tolva", 8, "main"), false},
      {both, event("other/tolva", 7, "feat/x"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registrationMatches(c.reg, c.e), c.matches)
        << agentRegistrationJson(c.reg) << " / " << c.e.repo << " #" << c.e.issue << " " << c.e.branch;
  }
}

}  // namespace
}  // namespace tolva::relay
