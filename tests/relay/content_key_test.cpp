// What makes two deliveries the same change, as the payload names it: the
// same comment, run status or pull-request change gets the same key under any
// delivery id, and a new change (an edit, another status) gets another.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/forgejo_webhooks.h"
#include "relay/content_key.h"
#include "relay/seen_deliveries.h"

namespace tolva::relay {
namespace {

using nlohmann::json;

// The delivery id is not passed on, so the key can depend only on the event names and the body.
ContentKey keyOf(const testing::ForgejoDelivery& d) { return contentKey({d.event, d.eventType}, d.body); }

// Parsing and dumping changes the text even if the callback does nothing, since nlohmann::json
// drops white space and sorts the keys. That is how the "reformatted in transit" row gets a
// different text with the same meaning. The body must be valid JSON, as json::parse throws
// otherwise.
testing::ForgejoDelivery changed(testing::ForgejoDelivery d, const std::function<void(json&)>& change) {
  json p = json::parse(d.body);
  change(p);
  d.body = p.dump();
  return d;
}

// Each row changes one thing and says whether the key must follow. An edit is told apart by its
// updated_at, so the same edit sent twice matches, while edits at 09:05 and 09:07 do not. The
// "another comment" row passes the same arguments as the first comment and still expects a new
// key, so it relies on the fixture giving each call its own identity.
TEST(ContentKey, SameChangeSameKeyNewChangeNewKey) {
  const auto comment = testing::commentCreated("ravik/tolva", 5, "T", "carol", "/claude go");
  const auto onPull = testing::commentCreated("ravik/tolva", 6, "T", "carol", "/claude go", true);
  const auto run = testing::actionRunEnded("ravik/tolva", "fix", "failure");
  const auto closed = testing::pullRequestClosed("ravik/tolva", 7, "T", "fix", false);
  auto edit = [](const std::string& when) {
    return [when](json& p) {
      p["action"] = "edited";
      p["comment"]["updated_at"] = when;
    };
  };
  struct Case {
    const char* name;
    testing::ForgejoDelivery a, b;
    bool same;
  };
  const Case cases[] = {
      {"the same comment, sent again", comment, comment, true},
      {"the same comment, its text reformatted in transit",
       comment, changed(comment, [](json&) {}), true},
      {"another comment", comment, testing::commentCreated("ravik/tolva", 5, "T", "carol", "/claude go"), false},
      {"the comment and its edit", comment, changed(comment, edit("2026-01-05T09:05:00Z")), false},
      {"the same edit twice", changed(comment, edit("2026-01-05T09:05:00Z")),
       changed(comment, edit("2026-01-05T09:05:00Z")), true},
      {"two edits of one comment", changed(comment, edit("2026-01-05T09:05:00Z")),
       changed(comment, edit("2026-01-05T09:07:00Z")), false},
      {"the comment and its deletion", comment, changed(comment, [](json& p) { p["action"] = "deleted"; }), false},
      {"the same comment id in another repository", comment,
       changed(comment, [](json& p) { p["repository"]["full_name"] = "evil/other"; }), false},
      {"a pull-request comment, sent again", onPull, onPull, true},
      {"the same run status twice", run, run, true},
      {"another status of the same run", run, changed(run, [](json& p) { p["run"]["status"] = "success"; }), false},
      {"the same close twice", closed, closed, true},
      {"the pull request changed since", closed,
       changed(closed, [](json& p) { p["pull_request"]["updated_at"] = "2026-01-06T00:00:00Z"; }), false},
      {"closed, then merged", closed, changed(closed, [](json& p) { p["pull_request"]["merged"] = true; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ContentKey a = keyOf(c.a), b = keyOf(c.b);
    // Two empty keys would compare equal and let the "same" rows pass without a key ever having
    // been made.
    ASSERT_FALSE(a.key.empty());
    ASSERT_FALSE(b.key.empty());
    EXPECT_EQ(a.key == b.key, c.same) << a.key << " / " << b.key;
    EXPECT_LE(a.key.size(), kMaxContentKeyLength);
  }
  // Read back from the payload because the fixture picks the id, not the test.
  const int64_t id = json::parse(comment.body)["comment"]["id"].get<int64_t>();
  EXPECT_EQ(keyOf(comment).what, "comment " + std::to_string(id) + " created");
}

// An empty key means "cannot tell", which covers pushes, a missing id or one of the wrong type, a
// missing repository, and bodies that are no JSON object. Malformed input must end in that empty
// key, not in an exception.
TEST(ContentKey, NoKeyWhereThePayloadNamesNothing) {
  const auto comment = testing::commentCreated("ravik/tolva", 5, "T", "carol", "/claude go");
  const testing::ForgejoDelivery cases[] = {
      testing::pushed("ravik/tolva", "main"),
      changed(comment, [](json& p) { p["comment"].erase("id"); }),
      changed(comment, [](json& p) { p["comment"]["id"] = json::array(); }),
      changed(comment, [](json& p) { p.erase("repository"); }),
      {"issue_comment", "issue_comment", "not json"},
      {"issue_comment", "issue_comment", "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyOf(c).key, "") << c.body;
}

// Room for three entries and a window of 24 hours. All but the last offer use the same instant, so
// entries leave by the bound alone until then. Time is passed in, so the test need not wait.
TEST(SeenDeliveries, RemembersByIdOrKeyWithinTheWindowAndTheBound) {
  using Seen = SeenDeliveries::Seen;
  const auto t0 = SeenDeliveries::Clock::now();
  SeenDeliveries seen(3, std::chrono::hours(24));
  EXPECT_EQ(seen.offer("a", "ka", t0), Seen::kNew);
  // The id alone is enough, though the key "kz" is new.
  EXPECT_EQ(seen.offer("a", "kz", t0), Seen::kSameDelivery);
  EXPECT_EQ(seen.offer("b", "ka", t0), Seen::kSameContent);
  EXPECT_EQ(seen.offer("", "", t0), Seen::kNew) << "nothing to tell it by";
  EXPECT_EQ(seen.offer("", "", t0), Seen::kNew);
  // "b" was turned down above as a repeat of "ka", and that refusal did not record its id, so it
  // is new here.
  EXPECT_EQ(seen.offer("b", "", t0), Seen::kNew);
  EXPECT_EQ(seen.offer("", "kc", t0), Seen::kNew);
  // Refused after all: forgotten, so the next try is taken.
  seen.forget("", "kc");
  // Without the forget() before it, this would be answered as the same content.
  EXPECT_EQ(seen.offer("c", "kc", t0), Seen::kNew);
  // The bound: a fourth entry pushes the oldest out.
  EXPECT_EQ(seen.offer("d", "kd", t0), Seen::kNew);
  EXPECT_EQ(seen.size(), 3u);
  // "a" was the oldest entry when "d" came in, so neither its id nor its key is known any more.
  // Taking it again pushes out "b" in turn.
  EXPECT_EQ(seen.offer("a", "ka", t0), Seen::kNew);
  // The window: a day later all have left.
  EXPECT_EQ(seen.offer("d", "kd", t0 + std::chrono::hours(25)), Seen::kNew);
  // At 25 hours the entries made at t0 are past the window, so only the "d" just offered remains.
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace tolva::relay
