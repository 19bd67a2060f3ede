/*
 * Turns an event record into JSON and back. Text is parsed first and the resulting value is then
 * decoded into a fresh record, which is returned only when each read succeeded; the first failure
 * is returned in its place. The key names stand separately in the writer and the reader, so a
 * change to one needs the same change in the other.
 */
#include "events/wakeup_event.h"

#include "support/json_reader.h"

namespace tolva::events {

void writeWakeupEvent(JsonWriter& w, const WakeupEvent& e) {
  w.beginObject();
  // These two keys are written even when their values are empty, unlike the members below.
  w.key("event").string(e.event);
  w.key("repo").string(e.repo);
  w.integerMemberOmitEmpty("issue", e.issue);
  w.stringMemberOmitEmpty("title", e.title);
  w.stringMemberOmitEmpty("user", e.user);
  w.stringMemberOmitEmpty("comment", e.comment);
  w.stringMemberOmitEmpty("branch", e.branch);
  w.stringMemberOmitEmpty("status", e.status);
  w.integerMemberOmitEmpty("comment_id", e.commentId);
  w.stringMemberOmitEmpty("tag", e.tag);
  w.endObject();
}

Result<WakeupEvent> wakeupEventFromJson(const nlohmann::json& v) {
  WakeupEvent e;
  if (v.is_null()) return e;
  if (auto st = requireObject(v, "dispatcher.wakeupEvent"); !st) return fail(st.error());
  struct StringField {
    const char* key;
    std::string* field;
  };
  // Pairs a key with the member it fills. The pointers aim into the local e, so they are good only
  // until it is returned.
  const StringField strings[] = {{"event", &e.event},     {"repo", &e.repo},
                                 {"title", &e.title},     {"user", &e.user},
                                 {"comment", &e.comment}, {"branch", &e.branch},
                                 {"status", &e.status}};
  for (const StringField& f : strings) {
    Result<std::string> s = getString(v, f.key);
    if (!s) return fail(s.error());
    *f.field = std::move(*s);
  }
  // Read after the strings above, so a record with both a bad "title" and a bad "issue" reports
  // the title.
  Result<int64_t> issue = getInt64(v, "issue");
  if (!issue) return fail(issue.error());
  e.issue = *issue;
  Result<int64_t> commentId = getInt64(v, "comment_id");
  if (!commentId) return fail(commentId.error());
  e.commentId = *commentId;
  Result<std::string> tag = getString(v, "tag");
  if (!tag) return fail(tag.error());
  e.tag = std::move(*tag);
  return e;
}

Result<WakeupEvent> decodeWakeupEvent(std::string_view text) {
  Result<nlohmann::json> v = parseJson(text);
  if (!v) return fail(v.error());
  return wakeupEventFromJson(*v);
}

}  // namespace tolva::events
