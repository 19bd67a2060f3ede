// The dispatcher service object: the slot table, the queue and the lock that
// guards them, with every operation of the service as a member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dispatcher/commenter.h"
#include "dispatcher/slot_flags.h"
#include "dispatcher/wakeup_event.h"
#include "support/error.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "support/logger.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

inline constexpr const char* kStatusFree = "free";
inline constexpr const char* kStatusBusy = "busy";
// Every request to a slot is bounded by this, whole exchange.
inline constexpr std::chrono::milliseconds kSlotTimeout{5'000};

// The live state of one slot.
struct slotState {
  SlotConfig Config;
  std::string Status = kStatusFree;  // exactly "free" or "busy"
  int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  TimePoint AssignedAt;  // the zero time when never set
  int64_t OpenedPR = 0;  // outlives the assignment that produced it
};

// One request waiting for a free slot. Intent is already defaulted.
struct queuedWork {
  wakeupEvent Evt;
  std::string Intent;
};

// {"evt": <event>, "intent": ...}: the form of /queue and the state file.
void writeQueuedWork(JsonWriter& w, const queuedWork& q);

struct DispatcherConfig {
  std::string repo;      // --repo
  std::string selfURL;   // "http://" + LAN address + ":" + port
  std::string relayURL;  // --relay
  std::string stateFile; // empty: nothing is persisted
  std::vector<SlotConfig> slots;  // a later name replaces an earlier one
  std::vector<std::string> allowUsers;  // --allow-user; empty: everyone
};

class Dispatcher {
 public:
  // `client` carries every request to a slot (each with kSlotTimeout);
  // `commenter`, `client` and `logger` must outlive the dispatcher and be safe
  // for concurrent use. `now` gives assignment times.
  Dispatcher(DispatcherConfig config, ForgejoCommenter& commenter, HttpClient& client,
             Logger& logger, std::function<TimePoint()> now);
  // Waits for the background queue drains still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  const std::string& repo() const { return config_.repo; }
  const std::string& selfURL() const { return config_.selfURL; }
  const std::string& relayURL() const { return config_.relayURL; }
  const std::string& stateFile() const { return config_.stateFile; }

  // The route table: path -> handler.
  std::map<std::string, Handler> Router();

  // HTTP handlers.
  ServerResponse HandleWakeup(ServerRequest& req);
  ServerResponse HandleSlotFree(ServerRequest& req);
  ServerResponse HandleSlotOpenedPR(ServerRequest& req);
  ServerResponse HandleSlots(ServerRequest& req);
  ServerResponse HandleQueue(ServerRequest& req);
  ServerResponse HandleBroadcast(ServerRequest& req);

  // Event routing.
  void handleIssueComment(const wakeupEvent& e);
  void handlePullRequestClosed(const wakeupEvent& e);

  // Slot assignment of one work request (intent already defaulted).
  void dispatchIssue(const wakeupEvent& e, const std::string& intent);
  // The two requests to a slot.
  Status verifySlotIdentity(const SlotConfig& slot);
  Status postToSlot(const SlotConfig& slot, const std::string& message);

  // Hands the oldest queued request to a free slot (at most one per run).
  // Must be called without mu held.
  void tryDrainQueue();
  // Starts tryDrainQueue as a background task and returns at once.
  void startQueueDrain();

  // Stops the slot busy on repo/issue, if any. Must be called without mu held.
  void stopSlotForIssue(const std::string& repo, int64_t issue);

  // State file.
  void save();
  void load();

  // Copies taken under mu (for the control API, the state file and tests).
  std::map<std::string, slotState> slotsSnapshot() const;
  std::vector<queuedWork> queueSnapshot() const;

  // Blocks until no background task is running.
  void waitForBackgroundTasks();

 private:
  // A queued request. While a drain hands it to a slot it stays where it is,
  // marked as being handed over (see tryDrainQueue).
  struct queueEntry {
    queuedWork work;
    uint64_t id = 0;
    bool handingOver = false;
  };

  // All under mu.
  bool handOverInProgress(const std::string& repo, int64_t issue) const;
  void removeQueuedRequest(const std::string& repo, int64_t issue);
  bool slotAvailable(const std::string& name, const slotState& s) const;
  void assignSlot(slotState& s, const wakeupEvent& e);

  void startBackground(std::function<void()> task);

  DispatcherConfig config_;
  ForgejoCommenter& commenter_;
  HttpClient& client_;
  Logger& logger_;
  std::function<TimePoint()> now_;

  // mu guards slots, queue, reservedSlots, nextQueueId and snapshotSeq_.
  mutable std::mutex mu;
  // Signalled whenever a hand-over of a queued request ends.
  std::condition_variable handOverEnded_;
  std::map<std::string, slotState> slots;
  std::deque<queueEntry> queue;
  // Slots chosen by a drain whose hand-over has not ended yet: every search
  // for a free slot passes them over.
  std::set<std::string> reservedSlots_;
  uint64_t nextQueueId_ = 1;

  // Ordering of overlapping saves: each snapshot gets a number under mu; the
  // file is written under saveMu_ and only by a snapshot newer than the one
  // last written.
  uint64_t snapshotSeq_ = 0;
  std::mutex saveMu_;
  uint64_t writtenSeq_ = 0;
  unsigned fileMode_ = 0644;

  std::mutex tasksMu_;
  std::condition_variable tasksIdle_;
  int runningTasks_ = 0;
};

}  // namespace tolva::dispatcher
