// The slot table: every slot's live state, the queue of waiting requests and
// the reservations of hand-overs in progress, with the routing decisions as
// plain functions over them. Nothing here locks, waits or talks to anyone: the
// service (Dispatcher) holds its lock around these calls and makes the slot
// requests in between.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher/slot_flags.h"
#include "events/wakeup_event.h"
#include "support/json_writer.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

inline constexpr const char* kStatusFree = "free";
inline constexpr const char* kStatusBusy = "busy";

// The live state of one slot.
struct SlotState {
  SlotConfig config;
  std::string status = kStatusFree;  // exactly "free" or "busy"
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  TimePoint assignedAt;  // the zero time when never set
  int64_t openedPr = 0;  // outlives the assignment that produced it
};

// One request waiting for a free slot. The intent is already defaulted.
struct QueuedWork {
  events::WakeupEvent evt;
  std::string intent;
};

// {"evt": <event>, "intent": ...}: the form of /queue and of the state file.
void writeQueuedWork(JsonWriter& w, const QueuedWork& q);

// A queued request as the table keeps it. `fragment` is the request's encoded
// form in the state file, made once when the request enters or changes, and
// shared (never changed) by every snapshot that holds it. While a drain hands
// the request to a slot it stays at its place, marked `handingOver`.
struct QueueEntry {
  QueuedWork work;
  std::shared_ptr<const std::string> fragment;
  uint64_t id = 0;
  bool handingOver = false;
};

struct SlotTable {
  SlotTable() = default;
  // Every slot free; a later configuration with the same name replaces an
  // earlier one.
  explicit SlotTable(const std::vector<SlotConfig>& configs);

  std::map<std::string, SlotState> slots;  // exactly the configured slots
  std::deque<QueueEntry> queue;            // oldest first
  // Slots chosen by a hand-over that has not ended: every search for a free
  // slot passes them over.
  std::set<std::string> reserved;
  // Issues (repo, number) whose new request is being handed to a slot right
  // now, outside the queue: drains pass their queued request over, and other
  // requests and stops for them wait until the hand-over ends.
  std::set<std::pair<std::string, int64_t>> dispatching;
  uint64_t nextQueueId = 1;
};

// Free and not reserved by a hand-over.
bool slotAvailable(const SlotTable& t, const std::string& name);
// A request for repo/issue is being handed to a slot right now: a queued one
// by a drain, or a new one (see beginDispatch).
bool handOverInProgress(const SlotTable& t, const std::string& repo, int64_t issue);

// --- Assignment of a new work request -------------------------------------

enum class RouteKind { kSticky, kPrOwner, kFreeSearch };

struct AssignmentRoute {
  RouteKind kind = RouteKind::kFreeSearch;
  std::string slot;                     // Sticky, PROwner: the one slot to try
  std::vector<std::string> candidates;  // FreeSearch: available slots, in order
};

// Sticky slot (busy on repo/issue) first, then a free slot that opened the
// pull request `issue` (any repository), else every available slot in order.
AssignmentRoute routeRequest(const SlotTable& t, const std::string& repo, int64_t issue);

// A new request for repo/issue is being handed to a slot (its slot requests
// run without the service's lock); endDispatch when that is over. Returns
// the request's place in the order of arrival, for enqueueRequest: requests
// queued meanwhile came after it.
uint64_t beginDispatch(SlotTable& t, const std::string& repo, int64_t issue);
void endDispatch(SlotTable& t, const std::string& repo, int64_t issue);

// Marks the slot busy on the event's repo/issue at `now`; a PR-owner pickup
// also clears openedPR. A request for the same issue that is still queued
// (and not being handed over) is superseded and removed.
void assignSlot(SlotTable& t, const std::string& name, const events::WakeupEvent& e, TimePoint now,
                bool clearOpenedPr);

struct Enqueued {
  bool updated = false;  // an entry for the same repo/issue was rewritten in place
  size_t length = 0;     // queue length right after an append
};

// Appends the request, or rewrites the entry for the same repo/issue in place.
// With `arrival` (from beginDispatch), a new entry goes before the entries
// queued after that moment, so the queue stays in the order requests came.
Enqueued enqueueRequest(SlotTable& t, QueuedWork work, std::shared_ptr<const std::string> fragment,
                        std::optional<uint64_t> arrival = std::nullopt);

// Removes the queued requests for repo/issue that are not being handed over;
// returns how many.
size_t removeQueuedRequests(SlotTable& t, const std::string& repo, int64_t issue);

// --- Queue draining -------------------------------------------------------

struct DrainPlan {
  uint64_t entryId = 0;
  QueuedWork work;
  // Every available slot, in the order to try: a hand-over that fails on one
  // goes on to the next, so a slot that is down never blocks the queue.
  std::vector<std::string> candidates;
};

// Takes the oldest request not being handed over (and whose issue has no new
// request being handed over) and lists the available slots; marks the
// request as being handed over. Nothing when there is no such request or no
// available slot (nothing is marked then).
std::optional<DrainPlan> planDrain(SlotTable& t);
// Reserves the slot for a hand-over if it is still available.
bool reserveSlot(SlotTable& t, const std::string& name);
void releaseSlot(SlotTable& t, const std::string& name);
// The hand-over succeeded: the request leaves the queue, the slot becomes busy
// with its event's repo/issue (openedPR kept) and its reservation ends.
void completeHandOver(SlotTable& t, uint64_t entryId, const std::string& name,
                      const events::WakeupEvent& evt, TimePoint now);
// The hand-over failed: the request keeps its place, no longer marked.
void abandonHandOver(SlotTable& t, uint64_t entryId);

// --- Stop handling and slot reports ----------------------------------------

// The first slot busy on exactly repo/issue.
std::optional<std::string> findStopTarget(const SlotTable& t, const std::string& repo,
                                          int64_t issue);
// Free, assignment and openedPR cleared, assignedAt kept.
void markStopped(SlotTable& t, const std::string& name);
// Free, assignment cleared, assignedAt reset, openedPR kept. False: unknown slot.
bool markSlotFree(SlotTable& t, const std::string& name);
// Records the opened pull request, whatever the status. False: unknown slot.
bool recordOpenedPr(SlotTable& t, const std::string& name, int64_t pr);

// --- Restoring ----------------------------------------------------------------

// Busy on repo/issue since `at`, as saved.
void restoreBusy(SlotTable& t, const std::string& name, const std::string& repo, int64_t issue,
                 TimePoint at);
// Appends a restored request at the end of the queue.
void appendQueued(SlotTable& t, QueuedWork work, std::shared_ptr<const std::string> fragment);

// Copies for the control API and the tests.
std::vector<QueuedWork> queuedWork(const SlotTable& t);

}  // namespace tolva::dispatcher
