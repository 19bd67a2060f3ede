// The routing decisions over the slot table.
#include "dispatcher/slot_table.h"

#include <algorithm>

namespace tolva::dispatcher {

void writeQueuedWork(JsonWriter& w, const QueuedWork& q) {
  w.beginObject();
  w.key("evt");
  events::writeWakeupEvent(w, q.evt);
  w.key("intent").string(q.intent);
  w.endObject();
}

SlotTable::SlotTable(const std::vector<SlotConfig>& configs) {
  for (const SlotConfig& c : configs) {
    SlotState s;
    s.config = c;
    slots[c.name] = std::move(s);
  }
}

// A name that is not in the table counts as unavailable.
bool slotAvailable(const SlotTable& t, const std::string& name) {
  auto it = t.slots.find(name);
  return it != t.slots.end() && it->second.status == kStatusFree && t.reserved.count(name) == 0;
}

// The two sources cover different requests: `dispatching` holds new ones that never entered the
// queue, while the flag marks queued ones that a drain picked.
bool handOverInProgress(const SlotTable& t, const std::string& repo, int64_t issue) {
  if (t.dispatching.contains({repo, issue})) return true;
  return std::any_of(t.queue.begin(), t.queue.end(), [&](const QueueEntry& q) {
    return q.handingOver && q.work.evt.repo == repo && q.work.evt.issue == issue;
  });
}

namespace {

// std::map iterates by ascending name, so slots with earlier names are tried first.
std::vector<std::string> availableSlots(const SlotTable& t) {
  std::vector<std::string> out;
  for (const auto& [name, s] : t.slots) {
    if (slotAvailable(t, name)) out.push_back(name);
  }
  return out;
}

// Entries are found again by id because the queue can change while a hand-over runs without the
// lock, which makes positions and iterators unreliable.
auto findEntry(SlotTable& t, uint64_t id) {
  return std::find_if(t.queue.begin(), t.queue.end(), [&](const QueueEntry& q) { return q.id == id; });
}

}  // namespace

AssignmentRoute routeRequest(const SlotTable& t, const std::string& repo, int64_t issue) {
  AssignmentRoute route;
  for (const auto& [name, s] : t.slots) {
    // Availability is not asked here: the sticky slot is busy, so slotAvailable would refuse it.
    if (s.status == kStatusBusy && s.assignedRepo == repo && s.assignedIssue == issue) {
      route.kind = RouteKind::kSticky;
      route.slot = name;
      return route;
    }
  }
  for (const auto& [name, s] : t.slots) {
    // A slot reserved by a drain is about to become busy: it is no candidate.
    if (slotAvailable(t, name) && s.openedPr == issue) {
      route.kind = RouteKind::kPrOwner;
      route.slot = name;
      return route;
    }
  }
  // The kind is still the default kFreeSearch. An empty list means that no slot can take the
  // request now.
  route.candidates = availableSlots(t);
  return route;
}

uint64_t beginDispatch(SlotTable& t, const std::string& repo, int64_t issue) {
  // With nextQueueId at 7 this returns 7. Requests queued during the hand-over get 7, 8 and so on,
  // so if this one must be queued after all, enqueueRequest can place it before them.
  t.dispatching.insert({repo, issue});
  // Entries get their ids in the order they are queued: every later one has
  // at least this id.
  return t.nextQueueId;
}

void endDispatch(SlotTable& t, const std::string& repo, int64_t issue) { t.dispatching.erase({repo, issue}); }

void assignSlot(SlotTable& t, const std::string& name, const events::WakeupEvent& e, TimePoint now,
                bool clearOpenedPr) {
  // at() throws for a name that is not in the table, so the caller must pass a configured slot.
  SlotState& s = t.slots.at(name);
  s.status = kStatusBusy;
  s.assignedIssue = e.issue;
  s.assignedRepo = e.repo;
  s.assignedAt = now;
  if (clearOpenedPr) s.openedPr = 0;
  // The new assignment supersedes a queued request for the same issue, which a
  // later drain would otherwise hand to a second slot.
  removeQueuedRequests(t, e.repo, e.issue);
}

Enqueued enqueueRequest(SlotTable& t, QueuedWork work, std::shared_ptr<const std::string> fragment,
                        std::optional<uint64_t> arrival) {
  auto it = std::find_if(t.queue.begin(), t.queue.end(), [&](const QueueEntry& q) {
    return q.work.evt.repo == work.evt.repo && q.work.evt.issue == work.evt.issue;
  });
  // The rewritten entry keeps its id and its place, so a repeated request does not lose its turn.
  // The fragment is replaced along with the work, since the state file is written from it.
  if (it != t.queue.end()) {
    it->work = std::move(work);
    it->fragment = std::move(fragment);
    return Enqueued{true, t.queue.size()};
  }
  auto at = t.queue.end();
  if (arrival) {
    // With ids 4, 7, 8 in the queue and arrival 7, the new entry goes before 7 and takes id 9,
    // giving 4, 9, 7, 8. If no id reaches the arrival, find_if returns end() and the entry is
    // appended.
    at = std::find_if(t.queue.begin(), t.queue.end(), [&](const QueueEntry& q) { return q.id >= *arrival; });
  }
  t.queue.insert(at, QueueEntry{std::move(work), std::move(fragment), t.nextQueueId++, false});
  return Enqueued{false, t.queue.size()};
}

size_t removeQueuedRequests(SlotTable& t, const std::string& repo, int64_t issue) {
  size_t removed = 0;
  for (auto it = t.queue.begin(); it != t.queue.end();) {
    // An entry being handed over is left alone: its drain still refers to it by id and settles it
    // through completeHandOver or abandonHandOver.
    if (!it->handingOver && it->work.evt.repo == repo && it->work.evt.issue == issue) {
      it = t.queue.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::optional<DrainPlan> planDrain(SlotTable& t) {
  // A request that cannot move now is skipped rather than waited for, so one issue's hand-over
  // does not hold up the others.
  auto entry = std::find_if(t.queue.begin(), t.queue.end(), [&](const QueueEntry& q) {
    return !q.handingOver && !t.dispatching.contains({q.work.evt.repo, q.work.evt.issue});
  });
  if (entry == t.queue.end()) return std::nullopt;
  std::vector<std::string> candidates = availableSlots(t);
  if (candidates.empty()) return std::nullopt;
  // Marked only once both a request and a slot are found; a mark set before an early return would
  // leave the request skipped by later drains.
  entry->handingOver = true;
  // The work is copied so that the hand-over can use it without the lock; the id leads back to the
  // entry afterwards.
  return DrainPlan{entry->id, entry->work, std::move(candidates)};
}

// The check and the insertion must happen under one hold of the caller's lock, or two hand-overs
// could both reserve the slot.
bool reserveSlot(SlotTable& t, const std::string& name) {
  if (!slotAvailable(t, name)) return false;
  t.reserved.insert(name);
  return true;
}

void releaseSlot(SlotTable& t, const std::string& name) { t.reserved.erase(name); }

void completeHandOver(SlotTable& t, uint64_t entryId, const std::string& name,
                      const events::WakeupEvent& evt, TimePoint now) {
  // An entry that is already gone is no error; the slot still becomes busy.
  if (auto it = findEntry(t, entryId); it != t.queue.end()) t.queue.erase(it);
  t.reserved.erase(name);
  SlotState& s = t.slots.at(name);
  s.status = kStatusBusy;
  s.assignedIssue = evt.issue;
  s.assignedRepo = evt.repo;
  s.assignedAt = now;
}

void abandonHandOver(SlotTable& t, uint64_t entryId) {
  // With the mark cleared, the next planDrain can pick the request again from its old place.
  if (auto it = findEntry(t, entryId); it != t.queue.end()) it->handingOver = false;
}

std::optional<std::string> findStopTarget(const SlotTable& t, const std::string& repo,
                                          int64_t issue) {
  for (const auto& [name, s] : t.slots) {
    if (s.status == kStatusBusy && s.assignedRepo == repo && s.assignedIssue == issue) return name;
  }
  return std::nullopt;
}

void markStopped(SlotTable& t, const std::string& name) {
  SlotState& s = t.slots.at(name);
  s.status = kStatusFree;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  // Clearing this ends the slot's claim on the pull request, so routeRequest no longer prefers it
  // for that number.
  s.openedPr = 0;
}

bool markSlotFree(SlotTable& t, const std::string& name) {
  auto it = t.slots.find(name);
  if (it == t.slots.end()) return false;
  SlotState& s = it->second;
  // openedPr is left alone so that routeRequest can send later work on that pull request back to
  // this slot once it is free.
  s.status = kStatusFree;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.assignedAt = TimePoint();
  return true;
}

bool recordOpenedPr(SlotTable& t, const std::string& name, int64_t pr) {
  auto it = t.slots.find(name);
  if (it == t.slots.end()) return false;
  it->second.openedPr = pr;
  return true;
}

void restoreBusy(SlotTable& t, const std::string& name, const std::string& repo, int64_t issue,
                 TimePoint at) {
  // Throws for a slot that is no longer configured, so saved names must be checked against the
  // table first.
  SlotState& s = t.slots.at(name);
  s.status = kStatusBusy;
  s.assignedIssue = issue;
  s.assignedRepo = repo;
  s.assignedAt = at;
}

void appendQueued(SlotTable& t, QueuedWork work, std::shared_ptr<const std::string> fragment) {
  // Restored requests get fresh ids, so they must be appended in their saved order for the oldest
  // to stay first.
  t.queue.push_back(QueueEntry{std::move(work), std::move(fragment), t.nextQueueId++, false});
}

std::vector<QueuedWork> queuedWork(const SlotTable& t) {
  std::vector<QueuedWork> out;
  out.reserve(t.queue.size());
  // Entries being handed over are included, without their mark.
  for (const QueueEntry& q : t.queue) out.push_back(q.work);
  return out;
}

}  // namespace tolva::dispatcher
