// The state file's format: encoding and decoding.
#include "dispatcher/state_file.h"

#include <fmt/format.h>

#include "support/json_reader.h"
#include "support/json_writer.h"

namespace tolva::dispatcher {
namespace {

Result<PersistedSlot> persistedSlotFromJson(const nlohmann::json& v) {
  PersistedSlot p;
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
  p.status = *status;
  p.assignedIssue = *issue;
  p.assignedRepo = *repo;
  p.assignedAt = *at;
  p.openedPR = *pr;
  return p;
}

Result<QueuedWork> queuedWorkFromJson(const nlohmann::json& v) {
  QueuedWork q;
  if (v.is_null()) return q;
  if (auto st = requireObject(v, "dispatcher.queuedWork"); !st) return fail(st.error());
  if (const nlohmann::json* evt = findKey(v, "evt")) {
    auto e = wakeupEventFromJson(*evt);
    if (!e) return fail(e.error());
    q.evt = std::move(*e);
  }
  auto intent = getString(v, "intent");
  if (!intent) return fail(intent.error());
  q.intent = std::move(*intent);
  return q;
}

}  // namespace

namespace {

// Indentation of an element of the "queue" array.
constexpr std::string_view kElementIndent = "    ";

// The file's bytes as pieces: `head` (kept in `storage`), then the queue's
// fragments with what goes between them.
std::vector<std::string_view> pieces(const std::map<std::string, PersistedSlot>* slots,
                                     const std::vector<std::shared_ptr<const std::string>>& queue,
                                     std::string& storage) {
  JsonWriter w(2);
  w.beginObject();
  w.key("slots");
  if (slots == nullptr) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [name, p] : *slots) {  // std::map: ascending byte order
      w.key(name).beginObject();
      writeSlotMembers(w, p);
      w.endObject();
    }
    w.endObject();
  }
  w.key("queue").null();
  w.endObject();
  storage = w.take();
  if (queue.empty()) return {storage};
  // Put the array where the null stands: the requests' fragments are already
  // encoded and indented for their place, so they are written as they are.
  static constexpr std::string_view kNullTail = "null\n}";
  storage.resize(storage.size() - kNullTail.size());
  storage += '[';
  static const std::string kFirst = "\n" + std::string(kElementIndent);
  static const std::string kNext = ",\n" + std::string(kElementIndent);
  std::vector<std::string_view> out;
  out.reserve(2 * queue.size() + 2);
  out.emplace_back(storage);
  for (size_t i = 0; i < queue.size(); ++i) {
    out.emplace_back(i == 0 ? kFirst : kNext);
    out.emplace_back(*queue[i]);
  }
  out.emplace_back("\n  ]\n}");
  return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

std::shared_ptr<const std::string> encodeQueuedFragment(const QueuedWork& q) {
  JsonWriter w(2);
  writeQueuedWork(w, q);
  const std::string flat = w.take();
  // JSON strings hold no raw newline, so every newline is a line break of the
  // indented form: indent each continued line for the element's depth.
  std::string out;
  out.reserve(flat.size() + flat.size() / 8);
  for (char c : flat) {
    out += c;
    if (c == '\n') out += kElementIndent;
  }
  return std::make_shared<const std::string>(std::move(out));
}

PersistedSlot persistedSlotOf(const SlotState& s) {
  return PersistedSlot{s.status, s.assignedIssue, s.assignedRepo, s.assignedAt, s.openedPR};
}

void writeSlotMembers(JsonWriter& w, const PersistedSlot& p) {
  w.key("status").string(p.status);
  w.integerMemberOmitEmpty("assigned_issue", p.assignedIssue);
  w.stringMemberOmitEmpty("assigned_repo", p.assignedRepo);
  w.key("assigned_at").time(p.assignedAt);
  w.integerMemberOmitEmpty("opened_pr", p.openedPR);
}

StateSnapshot snapshotOf(const SlotTable& t) {
  StateSnapshot snap;
  for (const auto& [name, s] : t.slots) {
    snap.slots[name] = persistedSlotOf(s);
  }
  snap.queue.reserve(t.queue.size());
  for (const QueueEntry& e : t.queue) {
    snap.queue.push_back(e.fragment ? e.fragment : encodeQueuedFragment(e.work));
  }
  return snap;
}

std::vector<std::string_view> snapshotPieces(const StateSnapshot& snapshot, std::string& storage) {
  return pieces(&snapshot.slots, snapshot.queue, storage);
}

std::string encodeSnapshot(const StateSnapshot& snapshot) {
  std::string storage;
  return joined(snapshotPieces(snapshot, storage));
}

std::string encodeState(const PersistedState& state) {
  std::vector<std::shared_ptr<const std::string>> queue;
  if (state.queue) {
    for (const QueuedWork& q : *state.queue) queue.push_back(encodeQueuedFragment(q));
  }
  std::string storage;
  return joined(pieces(state.slots ? &*state.slots : nullptr, queue, storage));
}

Result<PersistedState> decodeState(std::string_view text) {
  Result<nlohmann::json> v = parseJson(text);
  if (!v) return fail(v.error());
  PersistedState state;
  if (v->is_null()) return state;
  if (auto st = requireObject(*v, "dispatcher.dispatcherState"); !st) return fail(st.error());
  if (const nlohmann::json* slots = findKey(*v, "slots"); slots && !slots->is_null()) {
    if (auto st = requireObject(*slots, "map[string]dispatcher.persistedSlot"); !st) return fail(st.error());
    std::map<std::string, PersistedSlot> out;
    for (const auto& [name, value] : slots->items()) {
      auto p = persistedSlotFromJson(value);
      if (!p) return fail(p.error());
      out[name] = std::move(*p);
    }
    state.slots = std::move(out);
  }
  if (const nlohmann::json* queue = findKey(*v, "queue"); queue && !queue->is_null()) {
    if (!queue->is_array()) {
      return fail(fmt::format("json: cannot unmarshal {} into queue", queue->type_name()));
    }
    std::vector<QueuedWork> out;
    for (const nlohmann::json& item : *queue) {
      auto q = queuedWorkFromJson(item);
      if (!q) return fail(q.error());
      out.push_back(std::move(*q));
    }
    state.queue = std::move(out);
  }
  return state;
}

}  // namespace tolva::dispatcher
