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
      // A key or a token is never quoted back.
      {R"({"repo":"a/b","url":"http://h/w","key":"short-key"})", "invalid key: expected 32 to 256 printable characters"},
      {R"({"repo":"a/b","url":"http://h/w","key":")" + std::string(40, 'k') + R"( x"})",
       "invalid key: expected 32 to 256 printable characters"},
      {R"({"repo":"a/b","url":"http://h/w","token":"tok\r\nX-Injected: 1"})",
       "invalid token: expected at most 256 printable characters"},
      {R"({"repo":"a/b","url":"http://h/w","token":")" + std::string(257, 't') + "\"}",
       "invalid token: expected at most 256 printable characters"},
      {R"({"repo":"a/b","url":"http://h/w","key":5})",
       "json: cannot unmarshal number into Go struct field .key of type string"},
  };
  for (const Case& c : cases) {
    Result<AgentRegistration> r = decodeRegistration(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
  EXPECT_FALSE(decodeRegistration(R"({"repo":"a/b","url":"http://h/)" + std::string(kMaxUrlLength, 'x') + "\"}"));
  EXPECT_TRUE(decodeRegistration(R"({"repo":"a/b","url":"HTTPS://h.example:8443/w?x=1"})"));
}

TEST(Registration, CarriesAKeyAndATokenThatLogLinesLeaveOut) {
  const AgentRegistration sent{"ravik/tolva", 0, "", "http://u:pw@10.0.0.2:18081/wakeup", std::string(64, 'f'),
                               "forgejo-token"};
  const std::string body = agentRegistrationJson(sent);
  EXPECT_EQ(body, R"({"repo":"ravik/tolva","url":"http://u:pw@10.0.0.2:18081/wakeup","key":")" + std::string(64, 'f') +
                      R"(","token":"forgejo-token"})");
  Result<AgentRegistration> r = decodeRegistration(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->key, sent.key);
  EXPECT_EQ(r->token, "forgejo-token");
  EXPECT_EQ(loggedRegistration(*r), R"({"repo":"ravik/tolva","url":"http://u:xxxxx@10.0.0.2:18081/wakeup"})");
}

TEST(Registration, ATargetIsTheRegistrantsOwnAddressAndNeverTheRelay) {
  // The relay listens on 18080 on a machine whose LAN address is 10.77.0.1.
  const TargetRules rules{.relayPort = 18080, .localAddresses = {"10.77.0.1", "fd00::1"}};
  TargetRules anyTarget = rules;
  anyTarget.allowAnyTarget = true;
  const std::string elsewhere = "the URL must point at the address the registration comes from";
  const std::string itself = "the URL points at the relay itself";
  const std::string named = "the URL's host must be the IP address";
  struct Case {
    std::string url, peer;
    std::string refusal;  // how the error starts; empty: taken
    std::string refusalWithAnyTarget;
  };
  const Case cases[] = {
      // A registrant on another machine registers itself.
      {"http://10.0.0.2:19999/wakeup", "10.0.0.2", "", ""},
      {"http://10.0.0.2:19999/wakeup", "::ffff:10.0.0.2", "", ""},
      {"http://[fd00::2]:19999/wakeup", "fd00:0::2", "", ""},
      // ... or someone else, or this machine (the dispatcher's /broadcast).
      {"http://10.0.0.3:19999/wakeup", "10.0.0.2", elsewhere, ""},
      {"http://127.0.0.1:18081/broadcast", "10.0.0.2", elsewhere, ""},
      {"http://10.77.0.1:18081/broadcast", "10.0.0.2", elsewhere, ""},
      {"http://slot.lan:19999/wakeup", "10.0.0.2", named, ""},
      // A registrant on this machine names it by loopback or its addresses.
      {"http://127.0.0.1:18081/wakeup", "127.0.0.1", "", ""},
      {"http://10.77.0.1:18081/wakeup", "127.0.0.1", "", ""},
      {"http://127.0.0.1:18081/wakeup", "10.77.0.1", "", ""},
      {"http://[::1]:19999/wakeup", "::1", "", ""},
      {"http://10.0.0.2:19999/wakeup", "127.0.0.1", elsewhere, ""},
      {"http://0.0.0.0:18081/wakeup", "127.0.0.1", elsewhere, ""},
      // Never the relay itself, by any of its names.
      {"http://127.0.0.1:18080/forgejo", "127.0.0.1", itself, itself},
      {"http://127.0.0.2:18080/register", "127.0.0.1", itself, itself},
      {"http://[::ffff:127.0.0.1]:18080/x", "127.0.0.1", itself, itself},
      {"http://10.77.0.1:18080/x", "10.0.0.2", itself, itself},
      {"http://[fd00::1]:18080/x", "fd00::1", itself, itself},
      {"http://0.0.0.0:18080/x", "127.0.0.1", itself, itself},
      {"http://LocalHost:18080/x", "127.0.0.1", itself, itself},
      {"https://127.0.0.1:18080/x", "127.0.0.1", itself, itself},
      // The relay's port on another machine is another program.
      {"http://10.0.0.2:18080/x", "10.0.0.2", "", ""},
  };
  for (const Case& c : cases) {
    for (bool any : {false, true}) {
      Status st = checkTarget(c.url, c.peer, any ? anyTarget : rules);
      const std::string& want = any ? c.refusalWithAnyTarget : c.refusal;
      if (want.empty()) {
        EXPECT_TRUE(st) << c.url << " from " << c.peer << (any ? " (any target)" : "") << ": " << st.error().message();
      } else {
        ASSERT_FALSE(st) << c.url << " from " << c.peer << (any ? " (any target)" : "");
        EXPECT_TRUE(st.error().message().starts_with(want)) << c.url << ": " << st.error().message();
      }
    }
  }
  EXPECT_EQ(checkTarget("http://10.0.0.3:1/w", "10.0.0.2", rules).error().message(),
            "the URL must point at the address the registration comes from (10.0.0.2)");
}

TEST(Registration, SignsThePathWithoutTheQuery) {
  EXPECT_EQ(urlPath("http://10.0.0.2:19999/wakeup"), "/wakeup");
  EXPECT_EQ(urlPath("http://10.0.0.2:19999/wakeup?slot=1#x"), "/wakeup");
  EXPECT_EQ(urlPath("http://10.0.0.2:19999"), "/");
  EXPECT_EQ(urlPath("http://10.0.0.2:19999/a%20b/c"), "/a%20b/c");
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
