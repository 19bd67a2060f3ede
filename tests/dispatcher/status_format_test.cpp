// The status table and its JSON form: columns, cutting to the terminal's
// width, texts from events made safe for a terminal, colour only when asked.
#include "dispatcher/status_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

namespace tolva::dispatcher {
namespace {

// This is 2025-03-01T09:15:02Z. The ages in the tables below are measured back from it, so no test
// depends on the real clock.
const TimePoint kNow(1740820502, 0, 0);

// The assignment time is given as an age: 125 seconds ago becomes 09:12:57 and shows as 2m. A pr
// of 0 stands for no pull request and shows as a dash.
SlotRow busySlot(std::string name, std::string repo, int64_t issue, int64_t secondsAgo, int64_t pr = 0) {
  SlotRow s;
  s.name = std::move(name);
  s.url = "http://127.0.0.1:19999";
  s.status = "busy";
  s.repo = std::move(repo);
  s.issue = issue;
  s.assignedAt = TimePoint(kNow.unixSeconds() - secondsAgo, 0, 0);
  s.openedPr = pr;
  s.listener = ListenerCheck::kAnswers;
  return s;
}

// The repository, issue, time and pull request keep their defaults, which the table shows as
// dashes.
SlotRow freeSlot(std::string name, ListenerCheck listener = ListenerCheck::kAnswers, std::string detail = "") {
  SlotRow s;
  s.name = std::move(name);
  s.url = "http://127.0.0.1:20000";
  s.status = "free";
  s.listener = listener;
  s.listenerDetail = std::move(detail);
  return s;
}

// getline drops the line breaks and adds no empty entry for the one at the end, while a blank line
// between the two tables stays as an empty string.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Display columns of a line (every code point is one column here).
std::size_t columns(const std::string& line) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. The ellipsis is E2
  // 80 A6: only E2 counts, so its three bytes make one column.
  for (unsigned char c : line) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

TEST(StatusTable, ShowsEachKindOfSlotAndTheQueue) {
  const std::string longIntent = "rewrite the whole parser so that it handles every edge case " + std::string(200, 'x');
  // Ages are cut down, not rounded, and keep at most two units: 125 seconds give 2m, 3 hours and 4
  // minutes give 3h 04m, 2 days and 5 hours give 2d 5h. Minutes after hours are padded to two
  // digits, hours after days are not.
  struct Case {
    const char* name;
    // The optional third value is the catch-up count; a view that leaves it out gets no line above
    // the table.
    StatusView view;
    // At 40 the slot table drops its gaps from two columns to one, but still needs 12+6+5+5+2+8
    // plus 5 gaps, 43 in all, so LISTENER is cut to five columns. The queue table keeps its wide
    // gaps: 23 columns stand before the intent, which leaves 17, 16 characters and the ellipsis.
    std::size_t width;
    std::vector<std::string> expected;  // whole lines
  } cases[] = {
      {"busy and free slots, one queued request",
       {{busySlot("tolva-slot-1", "demo/tolva", 42, 125, 57), freeSlot("tolva-slot-2")},
        {{"demo/tolva", 44, "alice", "bump the parser version"}}},
       80,
       {"SLOT          STATUS  ISSUE          SINCE  PR   LISTENER",
        "tolva-slot-1  busy    demo/tolva#42  2m     #57  ok",
        "tolva-slot-2  free    -              -      -    ok",
        "",
        "Queue: 1 waiting",
        "#  ISSUE          USER   INTENT",
        "1  demo/tolva#44  alice  bump the parser version"}},
      {"an unreachable listener and one that answers as another slot; empty queue",
       {{freeSlot("tolva-slot-1", ListenerCheck::kUnreachable, "connection refused"),
         freeSlot("tolva-slot-2", ListenerCheck::kOtherSlot, "tolva-slot-3")},
        {}},
       80,
       {"SLOT          STATUS  ISSUE  SINCE  PR  LISTENER",
        "tolva-slot-1  free    -      -      -   unreachable",
        "tolva-slot-2  free    -      -      -   answers as tolva-slot-3",
        "",
        "Queue: empty"}},
      {"hours and days ago",
       {{busySlot("s1", "o/r", 1, 3 * 3600 + 4 * 60), busySlot("s2", "o/r", 2, 2 * 86400 + 5 * 3600)}, {}},
       80,
       {"SLOT  STATUS  ISSUE  SINCE   PR  LISTENER", "s1    busy    o/r#1  3h 04m  -   ok",
        "s2    busy    o/r#2  2d 5h   -   ok", "", "Queue: empty"}},
      {"a long intent is cut to the width of 40",
       {{freeSlot("tolva-slot-1")}, {{"demo/tolva", 7, "bob", longIntent}}},
       40,
       {"SLOT         STATUS ISSUE SINCE PR LIST\u2026",
        "tolva-slot-1 free   -     -     -  ok",
        "",
        "Queue: 1 waiting",
        "#  ISSUE         USER  INTENT",
        "1  demo/tolva#7  bob   rewrite the whol\u2026"}},
      {"a dispatcher that catches up from Forgejo",
       {{freeSlot("tolva-slot-1")}, {}, 3},
       80,
       {"Catch-up from Forgejo: caught up 3 since start",
        "SLOT          STATUS  ISSUE  SINCE  PR  LISTENER",
        "tolva-slot-1  free    -      -      -   ok",
        "",
        "Queue: empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string table = formatStatusTable(c.view, kNow, TableStyle{c.width, false});
    // Whole lines are compared, so padding left at the end of a row would fail as well.
    EXPECT_EQ(lines(table), c.expected) << table;
    for (const std::string& line : lines(table)) EXPECT_LE(columns(line), c.width) << line;
  }
}

TEST(StatusTable, EveryLineFitsNarrowTerminals) {
  StatusView view{{busySlot("tolva-slot-with-a-very-long-name", "some-owner/some-long-repository", 123456, 5, 9999),
                   freeSlot("tolva-slot-2", ListenerCheck::kOtherSlot, std::string(100, 'n'))},
                  {{"some-owner/some-long-repository", 123456, std::string(60, 'u'), std::string(300, 'i')}}};
  // The slot name takes 32 columns and the issue 38, so even the widest of these cannot hold the
  // first columns uncut. At width 1 there is room for a single character per line.
  for (std::size_t width : {40u, 25u, 10u, 1u}) {
    for (const std::string& line : lines(formatStatusTable(view, kNow, TableStyle{width, false}))) {
      EXPECT_LE(columns(line), width) << "width " << width << ": " << line;
    }
  }
}

TEST(StatusTable, EventTextsCannotControlTheTerminal) {
  // A title, user or intent may carry escape sequences, line breaks and bytes
  // that are not UTF-8: each becomes one harmless column.
  StatusView view{{freeSlot("tolva-slot-1")},
                  {{"o/r", 1, "mal\x1b[31mlory", "line one\nline two\r\x1b]0;owned\x07 \xff end \xc2\x9b" "2J"}}};
  // At 200 columns nothing is cut, so a control character that is gone was replaced, not lost at
  // the edge.
  std::string table = formatStatusTable(view, kNow, TableStyle{200, false});
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  EXPECT_EQ(table.find('\r'), std::string::npos) << table;
  // C2 9B is the character U+009B, which some terminals take as the start of a control sequence,
  // just like ESC and a bracket.
  EXPECT_EQ(table.find("\xc2\x9b"), std::string::npos) << table;
  EXPECT_NE(table.find("mal [31mlory"), std::string::npos) << table;
  // Traced through: the line feed becomes one space, the carriage return and ESC two, BEL one
  // beside the space already there. The stray FF becomes U+FFFD, and C2 9B, two bytes but one
  // character, becomes one space. The input splits its literal before 2J because the hex escape
  // would otherwise take in the 2 as a further digit.
  EXPECT_NE(table.find("line one line two  ]0;owned  \ufffd end  2J"), std::string::npos) << table;
  // The six are the slot header, one slot, the blank line, the queue count, the queue header and
  // one request.
  EXPECT_EQ(lines(table).size(), 6u) << table;  // the intent's line break broke no line
}

TEST(StatusTable, ColourOnlyWhenAsked) {
  StatusView view{{busySlot("tolva-slot-1", "o/r", 1, 5), freeSlot("tolva-slot-2", ListenerCheck::kUnreachable)}, {}};
  std::string plain = formatStatusTable(view, kNow, TableStyle{80, false});
  std::string coloured = formatStatusTable(view, kNow, TableStyle{80, true});
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The reset follows the word directly, so the padding up to the next column stays outside the
  // colour and the codes do not count towards the width.
  EXPECT_NE(coloured.find("\x1b[33mbusy\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[31munreachable\x1b[0m"), std::string::npos) << coloured;
}

TEST(StatusJson, CarriesEveryField) {
  StatusView view{{busySlot("tolva-slot-1", "demo/tolva", 42, 60, 57),
                   freeSlot("tolva-slot-2", ListenerCheck::kOtherSlot, "tolva-slot-3")},
                  {{"demo/tolva", 44, "alice", "<img src=x onerror=alert(1)>"}}};
  std::string text = formatStatusJson(view);
  ASSERT_TRUE(text.ends_with("}\n"));
  auto v = nlohmann::json::parse(text);
  EXPECT_EQ(v["slots"][0]["name"], "tolva-slot-1");
  EXPECT_EQ(v["slots"][0]["status"], "busy");
  EXPECT_EQ(v["slots"][0]["assigned_issue"], 42);
  EXPECT_EQ(v["slots"][0]["assigned_at"], "2025-03-01T09:14:02Z");
  EXPECT_EQ(v["slots"][0]["opened_pr"], 57);
  EXPECT_EQ(v["slots"][0]["listener"], "ok");
  EXPECT_EQ(v["slots"][1]["listener"], "other_slot");
  EXPECT_EQ(v["slots"][1]["listener_detail"], "tolva-slot-3");
  EXPECT_EQ(v["queue"][0]["intent"], "<img src=x onerror=alert(1)>");
  // The raw text holds no such character, yet the parsed intent above has it back: the escape
  // changes the spelling, not the value.
  EXPECT_EQ(text.find('<'), std::string::npos);  // written as \u003c
  // An empty queue is an empty list here, not null, so a reader can loop over it without a check.
  EXPECT_EQ(nlohmann::json::parse(formatStatusJson({}))["queue"], nlohmann::json::array());
  EXPECT_FALSE(nlohmann::json::parse(formatStatusJson({})).contains("caught_up"));
  EXPECT_EQ(nlohmann::json::parse(formatStatusJson(StatusView{{}, {}, 4}))["caught_up"], 4);
}

TEST(StatusJson, CaughtUpCountAndThePagesDocument) {
  StatusView view{{busySlot("tolva-slot-1", "demo/tolva", 42, 125, 57), freeSlot("tolva-slot-2")},
                  {{"demo/tolva", 44, "alice", "bump it", "Demo issue 44"}}};
  EXPECT_FALSE(nlohmann::json::parse(formatStatusJson(view)).contains("caught_up"));
  // Zero is a count like any other and must be written; only an unset count leaves the key out.
  view.caughtUp = 0;
  EXPECT_EQ(nlohmann::json::parse(formatStatusJson(view))["caught_up"], 0);
  view.caughtUp = 3;
  EXPECT_TRUE(formatStatusTable(view, kNow, TableStyle{}).starts_with(
      "Catch-up from Forgejo: caught up 3 since start\n"))
      << formatStatusTable(view, kNow, TableStyle{});
  // Back to 0, which the page's document below must carry too.
  view.caughtUp = 0;

  // Unlike the command's JSON, this form takes the time, since it reports both now and the
  // finished age of each slot.
  const std::string text = formatStatusPageJson(view, kNow);
  ASSERT_TRUE(text.ends_with("}\n"));
  auto v = nlohmann::json::parse(text);
  EXPECT_EQ(v["now"], kNow.rfc3339());
  EXPECT_EQ(v["caught_up"], 0);
  EXPECT_EQ(v["queue_length"], 1);
  // The SINCE cells as the table has them.
  EXPECT_EQ(v["slots"][0]["since"], "2m");
  EXPECT_EQ(v["slots"][1]["since"], "-");
  EXPECT_EQ(v["queue"][0]["title"], "Demo issue 44");
  // Everything `dispatcher status --json` says is there with the same keys.
  auto command = nlohmann::json::parse(formatStatusJson(view));
  // The walk goes over the command's keys, so the page may have more of its own, such as since,
  // but must agree wherever the command has a value.
  for (const char* list : {"slots", "queue"}) {
    for (std::size_t i = 0; i < command[list].size(); ++i) {
      for (const auto& [key, value] : command[list][i].items()) EXPECT_EQ(v[list][i][key], value) << key;
    }
  }
}

}  // namespace
}  // namespace tolva::dispatcher
