// The state file's format: encoding and decoding.
#include "dispatcher/state_file.h"

#include <fmt/format.h>

#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tolva::dispatcher {

Result<PersistedSlot> persistedSlotFromJson(const nlohmann::json& v) {
  PersistedSlot p;
  // A null element decodes to the defaults instead of failing.
  if (v.is_null()) return p;
  if (auto st = requireObject(v, "dispatcher.persistedSlot"); !st) return fail(st.error());
  auto status = getString(v, "status");
  if (!status) return fail(status.error());
  auto issue = getInt64(v, "assigned_issue");
  if (!issue) return fail(issue.error());
  auto repo = getString(v, "assigned_repo");
  if (!repo) return fail(repo.error());
  auto at = getTime(v, "assigned_at");
  if (!at) return fail(at.error());
  auto pr = getInt64(v, "opened_pr");
  if (!pr) return fail(pr.error());
  // Filled in only after every member has decoded, so a bad member yields an error and no
  // half-read slot.
  p.status = *status;
  p.assignedIssue = *issue;
  p.assignedRepo = *repo;
  p.assignedAt = *at;
  p.openedPr = *pr;
  return p;
}

Result<QueuedWork> queuedWorkFromJson(const nlohmann::json& v) {
  QueuedWork q;
  if (v.is_null()) return q;
  if (auto st = requireObject(v, "dispatcher.queuedWork"); !st) return fail(st.error());
  // Without "evt" the event keeps its default value; a present but invalid one fails the whole
  // element.
  if (const nlohmann::json* evt = findKey(v, "evt")) {
    auto e = events::wakeupEventFromJson(*evt);
    if (!e) return fail(e.error());
    q.evt = std::move(*e);
  }
  auto intent = getString(v, "intent");
  if (!intent) return fail(intent.error());
  q.intent = std::move(*intent);
  return q;
}

namespace {

Result<RememberedComment> rememberedCommentFromJson(const nlohmann::json& v) {
  RememberedComment c;
  // As for slots, null gives an empty record, while a wrong type fails.
  if (v.is_null()) return c;
  if (auto st = requireObject(v, "dispatcher.ownComment"); !st) return fail(st.error());
  auto repo = getString(v, "repo");
  if (!repo) return fail(repo.error());
  auto issue = getInt64(v, "issue");
  if (!issue) return fail(issue.error());
  auto body = getString(v, "body");
  if (!body) return fail(body.error());
  auto at = getTime(v, "posted_at");
  if (!at) return fail(at.error());
  c.repo = std::move(*repo);
  c.issue = *issue;
  c.body = std::move(*body);
  c.postedAt = *at;
  return c;
}

Result<HandledComment> handledCommentFromJson(const nlohmann::json& v) {
  HandledComment c;
  if (v.is_null()) return c;
  if (auto st = requireObject(v, "dispatcher.handledComment"); !st) return fail(st.error());
  auto id = getInt64(v, "id");
  if (!id) return fail(id.error());
  auto at = getTime(v, "at");
  if (!at) return fail(at.error());
  c.id = *id;
  c.at = *at;
  return c;
}

Result<std::optional<CatchUpMark>> markFromJson(const nlohmann::json& v) {
  const nlohmann::json* member = findKey(v, "catch_up_mark");
  // Success holding an empty optional: a state without a mark is valid, unlike one whose mark does
  // not decode.
  if (!member || member->is_null()) return std::optional<CatchUpMark>();
  if (auto st = requireObject(*member, "dispatcher.catchUpMark"); !st) return fail(st.error());
  CatchUpMark mark;
  auto repo = getString(*member, "repo");
  if (!repo) return fail(repo.error());
  auto time = getTime(*member, "time");
  if (!time) return fail(time.error());
  mark.repo = std::move(*repo);
  mark.time = *time;
  if (const nlohmann::json* ids = findKey(*member, "ids"); ids && !ids->is_null()) {
    if (!ids->is_array()) return fail(fmt::format("json: cannot unmarshal {} into ids", ids->type_name()));
    for (const nlohmann::json& id : *ids) {
      // The JSON library keeps large positive numbers as unsigned, and get<int64_t> would wrap
      // them. So 9223372036854775807 passes and 9223372036854775808 is refused, as is 3.0, which
      // is a floating-point value.
      const bool integer = id.is_number_integer() && (!id.is_number_unsigned() || id.get<uint64_t>() <= INT64_MAX);
      if (!integer) return fail("json: cannot unmarshal a non-integer into ids");
      // Ids beyond the limit are dropped without an error, but the check above still applies to
      // them.
      if (mark.ids.size() < kMarkIdsLimit) mark.ids.push_back(id.get<int64_t>());
    }
  }
  return std::optional<CatchUpMark>(std::move(mark));
}

// The elements of an array member: null gives nothing, anything else but an
// array fails.
template <class T>
Result<std::optional<std::vector<T>>> arrayMember(const nlohmann::json& v, std::string_view key,
                                                  Result<T> (*decode)(const nlohmann::json&)) {
  const nlohmann::json* member = findKey(v, key);
  // An absent or null member gives an empty optional, whereas [] gives an empty vector, so callers
  // can tell the two apart.
  if (!member || member->is_null()) return std::optional<std::vector<T>>();
  if (!member->is_array()) {
    return fail(fmt::format("json: cannot unmarshal {} into {}", member->type_name(), key));
  }
  std::vector<T> out;
  for (const nlohmann::json& item : *member) {
    auto element = decode(item);
    // One bad element fails the whole array; nothing is skipped.
    if (!element) return fail(element.error());
    out.push_back(std::move(*element));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

// Indentation of an element of the "queue" array.
constexpr std::string_view kElementIndent = "    ";

// An element of a top-level array, written by the two-space writer.
std::shared_ptr<const std::string> elementFragment(const std::string& flat) {
  // JSON strings hold no raw newline, so every newline is a line break of the
  // indented form: indent each continued line for the element's depth.
  std::string out;
  // The extra eighth is only an estimate of the added indentation; the string grows if it falls
  // short.
  out.reserve(flat.size() + flat.size() / 8);
  for (char c : flat) {
    out += c;
    // A member that the writer indented by 2 spaces ends up at 6. The first line gets nothing
    // here, because snapshotPieces writes the indentation in front of each element.
    if (c == '\n') out += kElementIndent;
  }
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

// The result has to be made anew whenever the work changes, because saves write the fragment and
// not the work.
std::shared_ptr<const std::string> encodeQueuedFragment(const QueuedWork& q) {
  JsonWriter w(2);
  writeQueuedWork(w, q);
  return elementFragment(w.take());
}

std::shared_ptr<const std::string> encodeRememberedFragment(const RememberedComment& c) {
  JsonWriter w(2);
  w.beginObject();
  // These names must match the ones rememberedCommentFromJson reads, or a saved comment would not
  // be restored.
  w.key("repo").string(c.repo);
  w.key("issue").integer(c.issue);
  w.key("body").string(c.body);
  w.key("posted_at").time(c.postedAt);
  w.endObject();
  return elementFragment(w.take());
}

PersistedSlot persistedSlotOf(const SlotState& s) {
  // The slot's configuration, its URL included, is not saved.
  return PersistedSlot{s.status, s.assignedIssue, s.assignedRepo, s.assignedAt, s.openedPr};
}

void writeSlotMembers(JsonWriter& w, const PersistedSlot& p) {
  w.key("status").string(p.status);
  // A zero issue, an empty repo and a zero pull request are left out, so a free slot that owns no
  // pull request is written with just its status and time.
  w.integerMemberOmitEmpty("assigned_issue", p.assignedIssue);
  w.stringMemberOmitEmpty("assigned_repo", p.assignedRepo);
  w.key("assigned_at").time(p.assignedAt);
  w.integerMemberOmitEmpty("opened_pr", p.openedPr);
}

// Fills the slots and the queue only; comments, handled ids and the mark stay empty for the caller
// to add.
StateSnapshot snapshotOf(const SlotTable& t) {
  StateSnapshot snap;
  for (const auto& [name, s] : t.slots) {
    snap.slots[name] = persistedSlotOf(s);
  }
  snap.queue.reserve(t.queue.size());
  for (const QueueEntry& e : t.queue) {
    // Sharing the pointer spares both encoding and copying the text; only an entry without a
    // fragment is encoded here.
    snap.queue.push_back(e.fragment ? e.fragment : encodeQueuedFragment(e.work));
  }
  return snap;
}

// The file's bytes as pieces: the head (kept in `storage`), then the
// fragments with what goes between them.
std::vector<std::string_view> snapshotPieces(const StateSnapshot& snapshot, std::string& storage) {
  // The returned views point into `storage` and into the snapshot's own strings, so both must stay
  // alive and unchanged until the pieces are written.
  const auto& queue = snapshot.queue;
  const auto& ownComments = snapshot.ownComments;
  const auto& handled = snapshot.handled;
  JsonWriter w(2);
  w.beginObject();
  w.key("slots").beginObject();
  for (const auto& [name, p] : snapshot.slots) {  // std::map: ascending byte order
    w.key(name).beginObject();
    writeSlotMembers(w, p);
    w.endObject();
  }
  w.endObject();
  // Written last and as null, so that it stands at the very end of the head, where it can be cut
  // off by length.
  w.key("queue").null();
  w.endObject();
  storage = w.take();
  // With nothing to add, the head is already a complete document with "queue": null.
  if (queue.empty() && ownComments.empty() && handled.empty() && snapshot.mark.empty()) return {storage};
  // Put the queue's array where the null stands, and the remembered comments
  // after it: the fragments are already encoded and indented for their
  // place, so they are written as they are.
  static constexpr std::string_view kEnd = "\n}";
  static constexpr std::string_view kNull = "null";
  // First the closing "\n}" goes, then the "null" before it, leaving the queue's key ready for
  // "[". If the queue is empty but another part is not, the null stays and the next member follows
  // it.
  storage.resize(storage.size() - kEnd.size());
  if (!queue.empty()) {
    storage.resize(storage.size() - kNull.size());
    storage += '[';
  }
  // Static, because the returned views outlive this call.
  static const std::string kFirst = "\n" + std::string(kElementIndent);
  static const std::string kNext = ",\n" + std::string(kElementIndent);
  std::vector<std::string_view> out;
  // Two pieces for each element, plus at most 9 others: the head, the queue's close, an opening
  // and a close for each of the two comment arrays, two for the mark, and the end.
  out.reserve(2 * (queue.size() + ownComments.size() + handled.size()) + 9);
  // The view is taken only now because resizing or appending to `storage` later could leave it
  // dangling.
  out.emplace_back(storage);
  auto elements = [&](const std::vector<std::shared_ptr<const std::string>>& items) {
    // Two elements give kFirst, a, kNext, b and then the closing bracket, so no comma trails the
    // last one.
    for (size_t i = 0; i < items.size(); ++i) {
      out.emplace_back(i == 0 ? kFirst : kNext);
      out.emplace_back(*items[i]);
    }
    out.emplace_back("\n  ]");
  };
  if (!queue.empty()) elements(queue);
  if (!ownComments.empty()) {
    out.emplace_back(",\n  \"own_comments\": [");
    elements(ownComments);
  }
  // The comments acted on, each on one line, and the catch-up's mark.
  if (!handled.empty()) {
    out.emplace_back(",\n  \"handled\": [");
    elements(handled);
  }
  if (!snapshot.mark.empty()) {
    out.emplace_back(",\n  \"catch_up_mark\": ");
    out.emplace_back(snapshot.mark);
  }
  out.emplace_back(kEnd);
  return out;
}

// The counterpart of decodeState: every fragment is encoded afresh, and the elements keep their
// order. A part that is unset stays empty in the snapshot, so unset and empty arrays are written
// alike.
StateSnapshot snapshotOf(const PersistedState& state) {
  StateSnapshot snap;
  if (state.slots) snap.slots = *state.slots;
  if (state.queue) {
    for (const QueuedWork& q : *state.queue) snap.queue.push_back(encodeQueuedFragment(q));
  }
  if (state.ownComments) {
    for (const RememberedComment& c : *state.ownComments) snap.ownComments.push_back(encodeRememberedFragment(c));
  }
  if (state.handled) {
    for (const HandledComment& c : *state.handled) snap.handled.push_back(encodeHandledFragment(c));
  }
  if (state.mark) snap.mark = encodeMarkFragment(*state.mark);
  return snap;
}

Result<PersistedState> decodeState(std::string_view text) {
  Result<nlohmann::json> v = parseJson(text);
  if (!v) return fail(v.error());
  PersistedState state;
  // A null document is a valid state with every part unset.
  if (v->is_null()) return state;
  if (auto st = requireObject(*v, "dispatcher.dispatcherState"); !st) return fail(st.error());
  // A missing or null "slots" leaves the part unset; any other type but an object is an error.
  if (const nlohmann::json* slots = findKey(*v, "slots"); slots && !slots->is_null()) {
    if (auto st = requireObject(*slots, "map[string]dispatcher.persistedSlot"); !st) return fail(st.error());
    std::map<std::string, PersistedSlot> out;
    for (const auto& [name, value] : slots->items()) {
      auto p = persistedSlotFromJson(value);
      // Any failure, here or below, rejects the whole text, so callers never receive a partly
      // decoded state.
      if (!p) return fail(p.error());
      out[name] = std::move(*p);
    }
    state.slots = std::move(out);
  }
  auto queue = arrayMember(*v, "queue", &queuedWorkFromJson);
  if (!queue) return fail(queue.error());
  state.queue = std::move(*queue);
  auto ownComments = arrayMember(*v, "own_comments", &rememberedCommentFromJson);
  if (!ownComments) return fail(ownComments.error());
  state.ownComments = std::move(*ownComments);
  auto handled = arrayMember(*v, "handled", &handledCommentFromJson);
  if (!handled) return fail(handled.error());
  state.handled = std::move(*handled);
  auto mark = markFromJson(*v);
  if (!mark) return fail(mark.error());
  state.mark = std::move(*mark);
  return state;
}

}  // namespace tolva::dispatcher
