/*
 * Converts a wakeupEvent to JSON and back; decodeWakeupEvent parses text and hands the value to
 * wakeupEventFromJson, which can also be called on a value already parsed.
 */
#include "dispatcher/wakeup_event.h"

#include "support/json_reader.h"

namespace tolva::dispatcher {

void writeWakeupEvent(JsonWriter& w, const wakeupEvent& e) {
  w.beginObject();
  // "event" and "repo" are written even when empty, unlike the members below.
  w.key("event").string(e.Event);
  w.key("repo").string(e.Repo);
  w.integerMemberOmitEmpty("issue", e.Issue);
  w.stringMemberOmitEmpty("title", e.Title);
  w.stringMemberOmitEmpty("user", e.User);
  w.stringMemberOmitEmpty("comment", e.Comment);
  w.stringMemberOmitEmpty("branch", e.Branch);
  w.stringMemberOmitEmpty("status", e.Status);
  w.endObject();
}

Result<wakeupEvent> wakeupEventFromJson(const nlohmann::json& v) {
  wakeupEvent e;
  if (v.is_null()) return e;
  if (auto st = requireObject(v, "dispatcher.wakeupEvent"); !st) return fail(st.error());
  struct StringField {
    const char* key;
    std::string* field;
  };
  // Pairs each key with the address of its member in `e`, so one loop reads them all. A new string
  // member needs a row here and a line in writeWakeupEvent.
  const StringField strings[] = {{"event", &e.Event},     {"repo", &e.Repo},
                                 {"title", &e.Title},     {"user", &e.User},
                                 {"comment", &e.Comment}, {"branch", &e.Branch},
                                 {"status", &e.Status}};
  // The first member that fails ends the decoding, and no partly filled event is returned.
  for (const StringField& f : strings) {
    Result<std::string> s = getString(v, f.key);
    if (!s) return fail(s.error());
    *f.field = std::move(*s);
  }
  Result<int64_t> issue = getInt64(v, "issue");
  if (!issue) return fail(issue.error());
  e.Issue = *issue;
  return e;
}

Result<wakeupEvent> decodeWakeupEvent(std::string_view text) {
  Result<nlohmann::json> v = parseJson(text);
  if (!v) return fail(v.error());
  return wakeupEventFromJson(*v);
}

}  // namespace tolva::dispatcher
