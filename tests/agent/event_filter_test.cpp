/*
 * Checks how a comma-separated list of event names becomes a filter, and how that filter then
 * decides on a message body. Two tests walk tables: one compares the parsed names through
 * describe() and empty(), the other passes whole request bodies to admits(). The last test reads
 * the event key by itself through eventTypeOf.
 */
#include "agent/event_filter.h"

#include <gtest/gtest.h>

namespace tolva::agent {
namespace {

TEST(EventFilter, ParsesCommaSeparatedNames) {
  struct Case {
    std::string events;
    std::string described;
    bool empty;
  };
  const Case cases[] = {
      {"dispatch, action_run ,dispatch", "action_run,dispatch", false},
      {",", "", true},                 // no name survives: filters nothing
      {" , ,", "", true},
      {"stop", "stop", false},
      {"b,a,c,a", "a,b,c", false},     // distinct, ascending byte order
      {"\tB , a\n", "B,a", false},     // trimmed; capitals sort first
      {"x y", "x y", false},           // inner blanks stay
  };
  for (const auto& c : cases) {
    EventFilter f = EventFilter::parse(c.events);
    // describe() joins the kept names with commas, so one string shows trimming, order and the
    // dropping of duplicates together.
    EXPECT_EQ(f.describe(), c.described) << c.events;
    EXPECT_EQ(f.empty(), c.empty) << c.events;
  }
}

TEST(EventFilter, AdmitsByTheEventKey) {
  EventFilter f = EventFilter::parse("dispatch,action_run");
  struct Case {
    std::string body;
    bool admitted;
  };
  const Case cases[] = {
      {R"({"event":"dispatch","issue":1})", true},
      {R"({ "event" : "action_run" })", true},
      {R"({"event":"stop"})", false},
      {R"({"event":"Dispatch"})", false},   // names compare exactly
      {R"({"Event":"dispatch"})", true},    // keys match regardless of letter case
      {R"({"event":1})", false},
      {R"({"event":null})", false},
      {R"(["dispatch"])", false},
      {R"("dispatch")", false},
      {"not json", false},
      {"", false},
      {R"({"event":"dispatch"} trailing)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.admits(c.body), c.admitted) << c.body;
  }
  // Without names everything is admitted, JSON or not.
  EXPECT_TRUE(EventFilter().admits("not json"));
  // A lone comma leaves no name, so this filter must behave like the default one and admit even
  // the empty body that the filter above refuses.
  EXPECT_TRUE(EventFilter::parse(",").admits(""));
}

// A missing key, a value that is not a string and broken JSON all give the empty string, so a
// caller cannot tell them apart.
TEST(EventTypeOf, ReadsOnlyAStringEvent) {
  EXPECT_EQ(eventTypeOf(R"({"event":"broadcast","message":"hi"})"), "broadcast");
  EXPECT_EQ(eventTypeOf(R"({"message":"hi"})"), "");
  EXPECT_EQ(eventTypeOf(R"({"event":["x"]})"), "");
  EXPECT_EQ(eventTypeOf("{"), "");
}

}  // namespace
}  // namespace tolva::agent
