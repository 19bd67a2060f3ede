// State persistence: save after every change, load once at start.
#include "dispatcher/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/quote.h"
#include "support/system_error.h"

namespace tolva::dispatcher {
namespace {

Result<persistedSlot> persistedSlotFromJson(const nlohmann::json& v) {
  persistedSlot p;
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
  p.Status = *status;
  p.AssignedIssue = *issue;
  p.AssignedRepo = *repo;
  p.AssignedAt = *at;
  p.OpenedPR = *pr;
  return p;
}

Result<queuedWork> queuedWorkFromJson(const nlohmann::json& v) {
  queuedWork q;
  if (v.is_null()) return q;
  if (auto st = requireObject(v, "dispatcher.queuedWork"); !st) return fail(st.error());
  if (const nlohmann::json* evt = findKey(v, "evt")) {
    auto e = wakeupEventFromJson(*evt);
    if (!e) return fail(e.error());
    q.Evt = std::move(*e);
  }
  auto intent = getString(v, "intent");
  if (!intent) return fail(intent.error());
  q.Intent = std::move(*intent);
  return q;
}

}  // namespace

std::string encodeState(const dispatcherState& state) {
  JsonWriter w(2);
  w.beginObject();
  w.key("slots");
  if (!state.Slots) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [name, p] : *state.Slots) {  // std::map: ascending byte order
      w.key(name).beginObject();
      w.key("status").string(p.Status);
      w.integerMemberOmitEmpty("assigned_issue", p.AssignedIssue);
      w.stringMemberOmitEmpty("assigned_repo", p.AssignedRepo);
      w.key("assigned_at").time(p.AssignedAt);
      w.integerMemberOmitEmpty("opened_pr", p.OpenedPR);
      w.endObject();
    }
    w.endObject();
  }
  w.key("queue");
  if (!state.Queue || state.Queue->empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const queuedWork& q : *state.Queue) {
      writeQueuedWork(w, q);
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
}

Result<dispatcherState> decodeState(std::string_view text) {
  Result<nlohmann::json> v = parseJson(text);
  if (!v) return fail(v.error());
  dispatcherState state;
  if (v->is_null()) return state;
  if (auto st = requireObject(*v, "dispatcher.dispatcherState"); !st) return fail(st.error());
  if (const nlohmann::json* slots = findKey(*v, "slots"); slots && !slots->is_null()) {
    if (auto st = requireObject(*slots, "map[string]dispatcher.persistedSlot"); !st) return fail(st.error());
    std::map<std::string, persistedSlot> out;
    for (const auto& [name, value] : slots->items()) {
      auto p = persistedSlotFromJson(value);
      if (!p) return fail(p.error());
      out[name] = std::move(*p);
    }
    state.Slots = std::move(out);
  }
  if (const nlohmann::json* queue = findKey(*v, "queue"); queue && !queue->is_null()) {
    if (!queue->is_array()) {
      return fail(fmt::format("json: cannot unmarshal {} into queue", queue->type_name()));
    }
    std::vector<queuedWork> out;
    for (const nlohmann::json& item : *queue) {
      auto q = queuedWorkFromJson(item);
      if (!q) return fail(q.error());
      out.push_back(std::move(*q));
    }
    state.Queue = std::move(out);
  }
  return state;
}

Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  // The temporary file gets a fresh, unpredictable name and is created
  // exclusively (mkstemp), so nobody can have placed a file or a link there
  // beforehand, and two saves never share it. It sits in the same directory so
  // that the rename replaces the state file in one step.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    return fail(fmt::format("write failed: open {}: {}", path + ".tmp-*", errnoText(errno)));
  }
  auto failAndRemove = [&](const std::string& op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(fmt::format("write failed: {} {}: {}", op, tmp, errnoText(err)));
  };
  // mkstemp creates the file 0600; give it the usual 0644 less the umask.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return failAndRemove("chmod", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failAndRemove("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("write failed: close {}: {}", tmp, errnoText(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("rename failed: rename {} {}: {}", tmp, path, errnoText(err)));
  }
  return ok();
}

void Dispatcher::save() {
  if (config_.stateFile.empty()) return;
  dispatcherState state;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu);
    seq = ++snapshotSeq_;
    std::map<std::string, persistedSlot> out;
    for (const auto& [name, s] : slots) {
      out[name] = persistedSlot{s.Status, s.AssignedIssue, s.AssignedRepo, s.AssignedAt, s.OpenedPR};
    }
    state.Slots = std::move(out);
    if (!queue.empty()) {
      std::vector<queuedWork> q;
      for (const queueEntry& e : queue) q.push_back(e.work);
      state.Queue = std::move(q);
    }
  }
  std::string bytes = encodeState(state);
  // Overlapping saves write one at a time, and a snapshot older than the one
  // already written is dropped: the file always holds one whole snapshot, and
  // after the last save the latest one.
  std::lock_guard saveLock(saveMu_);
  if (seq < writtenSeq_) return;
  if (Status st = writeFileAtomically(config_.stateFile, bytes, fileMode_); !st) {
    logger_.printf("dispatcher: save: {}", st.error().message());
    return;
  }
  writtenSeq_ = seq;
}

void Dispatcher::load() {
  if (config_.stateFile.empty()) return;
  int fd = ::open(config_.stateFile.c_str(), O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return;
    logger_.printf("dispatcher: load: read failed: open {}: {}", config_.stateFile,
                   errnoText(errno));
    return;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      logger_.printf("dispatcher: load: read failed: read {}: {}", config_.stateFile, errnoText(err));
      return;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  Result<dispatcherState> state = decodeState(text);
  if (!state) {
    logger_.printf("dispatcher: load: unmarshal failed: {}", state.error().message());
    return;
  }

  std::unique_lock lock(mu);
  if (state->Slots) {
    for (const auto& [name, p] : *state->Slots) {
      auto it = slots.find(name);
      if (it == slots.end()) {
        logger_.printf("dispatcher: load: ignoring state for unknown slot {}", quote(name));
        continue;
      }
      it->second.OpenedPR = p.OpenedPR;
      if (p.Status != kStatusBusy) continue;
      SlotConfig config = it->second.Config;
      lock.unlock();
      Status st = verifySlotIdentity(config);
      lock.lock();
      if (!st) {
        logger_.printf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) "
                       "\u2014 marking free",
                       name, p.AssignedIssue, st.error().message());
        continue;
      }
      slotState& s = it->second;
      s.Status = kStatusBusy;
      s.AssignedIssue = p.AssignedIssue;
      s.AssignedRepo = p.AssignedRepo;
      s.AssignedAt = p.AssignedAt;
      logger_.printf("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
                     p.AssignedIssue, p.AssignedRepo);
    }
  }
  if (state->Queue && !state->Queue->empty()) {
    for (const queuedWork& q : *state->Queue) {
      queue.push_back(queueEntry{q, nextQueueId_++, false});
    }
    logger_.printf("dispatcher: load: restored {} queued items", state->Queue->size());
  }
}

}  // namespace tolva::dispatcher
