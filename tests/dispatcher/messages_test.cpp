// The messages to slots and the acknowledgement texts, byte for byte.
#include "dispatcher/messages.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace tolva::dispatcher {
namespace {

TEST(DispatchMessage, HasSevenMembersInKeyOrderWithHtmlEscaped) {
  events::WakeupEvent e{"issue_comment", "ravik/tolva", 42, "", "", "/claude add <b>x</b>", "main", "open"};
  EXPECT_EQ(dispatchMessage(e, "add <b>x</b> & y", "http://10.77.0.1:18081"),
            "{\"dispatcher_url\":\"http://10.77.0.1:18081\",\"event\":\"dispatch\","
            "\"intent\":\"add \\u003cb\\u003ex\\u003c/b\\u003e \\u0026 y\",\"issue\":42,"
            "\"repo\":\"ravik/tolva\",\"title\":\"\",\"user\":\"\"}");
  e.title = "Login \"broken\"";
  e.user = "bob";
  EXPECT_EQ(dispatchMessage(e, "x", "u"),
            "{\"dispatcher_url\":\"u\",\"event\":\"dispatch\",\"intent\":\"x\",\"issue\":42,"
            "\"repo\":\"ravik/tolva\",\"title\":\"Login \\\"broken\\\"\",\"user\":\"bob\"}");
}

// The agent's log shows intent, title and user as its terminal prints them:
// C0 and C1 controls and the bidirectional formatting characters arrive as
// escapes, everything else as written, and the decoded text is unchanged.
TEST(DispatchMessage, CharactersThatSteerATerminalAreEscaped) {
  struct Case {
    // `text` is the raw UTF-8 input; `encoded` is what must stand between the JSON quotes, with
    // the backslashes as real characters. U+0080 and U+009F are tried as the two ends of the C1
    // range. The last row holds near neighbours that must pass through untouched: U+00A0 directly
    // follows that range, and U+200B lies just below U+200E.
    std::string text, encoded;
  } cases[] = {
      {"a\x1b[2Jb", "a\\u001b[2Jb"},
      {"next\u0085line", "next\\u0085line"},
      {"csi\u009b31m", "csi\\u009b31m"},
      {"first\u0080last\u009f", "first\\u0080last\\u009f"},
      {"fix \u202egnp.exe", "fix \\u202egnp.exe"},
      {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
      {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"\u200e\u200f\u061c", "\\u200e\\u200f\\u061c"},
      {"h\u00e9llo \u4e16\u754c \u00a0 \u200b \U0001F600", "h\u00e9llo \u4e16\u754c \u00a0 \u200b \U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    // The same text fills title, user and intent, so one row checks that the three members share
    // the same escaping.
    events::WakeupEvent e{"issue_comment", "o/n", 1, c.text, c.text, "", "", ""};
    const std::string message = dispatchMessage(e, c.text, "u");
    const std::string quoted = "\"" + c.encoded + "\"";
    EXPECT_EQ(message, "{\"dispatcher_url\":\"u\",\"event\":\"dispatch\",\"intent\":" + quoted +
                           ",\"issue\":1,\"repo\":\"o/n\",\"title\":" + quoted + ",\"user\":" + quoted + "}");
    // Parsing the message back shows that the escapes change only the spelling: a JSON reader gets
    // the original characters again.
    const nlohmann::json decoded = nlohmann::json::parse(message);
    EXPECT_EQ(decoded.at("intent"), c.text);
    EXPECT_EQ(decoded.at("title"), c.text);
    EXPECT_EQ(decoded.at("user"), c.text);
  }
}

// A negative issue number is written as it is, and the repository name goes through the same HTML
// escaping as the dispatch message.
TEST(StopMessage, IsCompactWithThreeMembers) {
  EXPECT_EQ(stopMessage("owner/name", 42), "{\"event\":\"stop\",\"issue\":42,\"repo\":\"owner/name\"}");
  EXPECT_EQ(stopMessage("a<b", -1), "{\"event\":\"stop\",\"issue\":-1,\"repo\":\"a\\u003cb\"}");
}

// The default is added only if the exact key "event" is absent. A null or a 5 under that key is
// kept, while "Event" counts as another key and gets "event" beside it. Re-encoding sorts nested
// keys too and normalises numbers: 1.50 becomes 1.5, and 0.0000001 becomes 1e-7. A body of null is
// treated like an empty object.
TEST(BroadcastMessage, SetsTheDefaultEventAndReencodes) {
  struct Case {
    std::string body, message;
  };
  const Case cases[] = {
      {"{\"message\":\"hi\"}", "{\"event\":\"broadcast\",\"message\":\"hi\"}"},
      {"{\"event\":\"deploy\",\"n\":1.50}", "{\"event\":\"deploy\",\"n\":1.5}"},
      {"{\"z\":{\"b\":1,\"a\":[1e21,0.0000001,100]},\"event\":null}",
       "{\"event\":null,\"z\":{\"a\":[1e+21,1e-7,100],\"b\":1}}"},
      {"{\"Event\":\"x\"}", "{\"Event\":\"x\",\"event\":\"broadcast\"}"},
      {"{\"event\":5,\"msg\":\"<&>\"}", "{\"event\":5,\"msg\":\"\\u003c\\u0026\\u003e\"}"},
      {" { } ", "{\"event\":\"broadcast\"}"},
      {"null", "{\"event\":\"broadcast\"}"},
  };
  for (const Case& c : cases) {
    auto m = broadcastMessage(c.body);
    ASSERT_TRUE(m) << c.body << ": " << m.error().message();
    EXPECT_EQ(*m, c.message);
  }
  // Valid JSON that is neither an object nor null is refused as well, and so are a cut-off object
  // and two objects in a row.
  for (const char* bad : {"", "[]", "\"hi\"", "{\"a\":1", "{} {}", "7"}) {
    EXPECT_FALSE(broadcastMessage(bad)) << bad;
  }
}

// The other tests compare with these builders; here they are pinned to the
// exact texts the forge shows.
TEST(Acknowledgements, ExactTexts) {
  // Acknowledgements are comment text, not JSON, so "<it>" stays unescaped here.
  EXPECT_EQ(pickedUpAck("slot-1", "fix <it>"), "Picked up by **slot-1** \u2014 I'll get started on: fix <it>");
  EXPECT_EQ(followUpAck("slot-2", "and tests"), "**slot-2** received your follow-up: and tests");
  EXPECT_EQ(queueUpdateAck("c2"), "Your request is already queued \u2014 updated the intent to: c2");
  EXPECT_EQ(kQueuedAck,
            "All slots are currently busy \u2014 your request has been queued and will be picked up when one "
            "becomes available.");
  EXPECT_EQ(kStopAck, "Stopping work on this issue.");
  EXPECT_EQ(pickedUpAck("a", "b").find("\xE2\x80\x94 I'll"), std::string("Picked up by **a** ").size());
}

}  // namespace
}  // namespace tolva::dispatcher
