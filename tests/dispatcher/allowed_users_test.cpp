/*
 * Checks loginAllowed with a table of cases: an empty list admits even an empty login, while a
 * filled list needs a match on the whole login, ignoring ASCII case.
 */
#include "dispatcher/allowed_users.h"

#include <gtest/gtest.h>

namespace tolva::dispatcher {
namespace {

// Logins are neither trimmed nor matched by prefix, so "alice " and "alic" both fail.
TEST(LoginAllowed, ComparesLoginsIgnoringAsciiCase) {
  const std::vector<std::string> list = {"alice", "Bob-2"};
  struct Case {
    std::vector<std::string> allowed;
    std::string login;
    bool want;
  } cases[] = {
      {{}, "anyone", true},
      {{}, "", true},
      {list, "alice", true},
      {list, "ALICE", true},
      {list, "bob-2", true},
      {list, "mallory", false},
      {list, "", false},
      {list, "alice ", false},
      {list, "alic", false},
      {list, "alice\n", false},
      {{"\xC3\x84rger"}, "\xC3\xA4rger", false},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loginAllowed(c.allowed, c.login), c.want) << c.login;
  }
}

}  // namespace
}  // namespace tolva::dispatcher
