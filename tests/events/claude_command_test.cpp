#include "events/claude_command.h"

#include <gtest/gtest.h>

#include <string>

namespace tolva::events {
namespace {

TEST(ParseClaudeCommand, Grammar) {
  struct Case {
    std::string comment;
    bool found, stop;
    std::string intent;
  };
  const Case cases[] = {
      {"no command here", false, false, ""},
      {"", false, false, ""},
      {"/claud e", false, false, ""},
      {"/claude", true, false, ""},
      {"/claude   \n\n  ", true, false, ""},
      {"/claude fix the bug", true, false, "fix the bug"},
      {"Please /CLAUDE    fix the login page\nmore text\n/claude other", true, false,
       "fix the login page"},
      {"/ClAuDe do it", true, false, "do it"},
      {"/claudeify this", true, false, "ify this"},  // no word boundary needed
      {"/claude stop", true, true, ""},
      {"/claude STOP", true, true, ""},
      {"/claude Cancel", true, true, ""},
      {"/claude  cancel \r\nthanks", true, true, ""},
      {"/claude stop now", true, false, "stop now"},
      {"/claude\n\nstop", true, true, ""},
      {"/claude\n\n  write tests  \r\n and docs", true, false, "write tests"},
      {"/claude do it /claude twice", true, false, "do it /claude twice"},
      {"/claude\xC2\xA0\xE2\x80\x83 wide spaces\xE3\x80\x80", true, false, "wide spaces"},
      {"/claude stopp", true, false, "stopp"},
      {"/claude\t<b>bold</b>\r", true, false, "<b>bold</b>"},
  };
  for (const Case& c : cases) {
    ClaudeCommand cmd = parseClaudeCommand(c.comment);
    EXPECT_EQ(cmd.found, c.found) << c.comment;
    EXPECT_EQ(cmd.stop, c.stop) << c.comment;
    EXPECT_EQ(cmd.intent, c.intent) << c.comment;
  }
}

}  // namespace
}  // namespace tolva::events
