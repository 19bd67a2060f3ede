// The dispatcher service: applies the locking rules around the slot table, the
// slot client and the state store, and answers the HTTP routes.
//
// One lock, mu, guards the slot table (slots, queue, reservations).
// Assignment and the stop operation hold it across their requests to slots;
// queue drains, restoring and broadcasts release it for theirs; nothing holds
// it across a comment to Forgejo or while the state file is written (a save
// takes it only to copy).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/commenter.h"
#include "dispatcher/commenter_permission.h"
#include "dispatcher/handled_comments.h"
#include "dispatcher/own_comments.h"
#include "dispatcher/slot_client.h"
#include "dispatcher/slot_table.h"
#include "dispatcher/state_store.h"
#include "events/claude_command.h"
#include "events/wakeup_event.h"
#include "support/http_server.h"
#include "support/logger.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

struct DispatcherConfig {
  std::string selfUrl;    // "http://" + LAN address + ":" + port
  std::string stateFile;  // empty: nothing is persisted
  std::vector<std::string> allowUsers;  // --allow-user; empty: everyone
};

// Runs a background task. May throw std::system_error when no task can be
// started (a thread cannot be created).
using TaskStarter = std::function<void(std::function<void()>)>;

// A detached thread per task.
void startThreadTask(std::function<void()> task);

// What the service talks through. All must outlive the dispatcher and be safe
// for concurrent use.
struct DispatcherDeps {
  ForgejoCommenter& commenter;
  SlotClient& slotClient;
  Logger& logger;
  std::function<TimePoint()> now;  // assignment times
  TaskStarter startTask = startThreadTask;
  // The memory of the dispatcher's own comments (usually `commenter` itself),
  // kept with the state; none: nothing to keep.
  RememberingCommenter* ownComments = nullptr;
  // Checks a commenter's permission on the repository (--require-permission);
  // none: every commenter may.
  CommenterPermission* permission = nullptr;
};

struct DecodedWakeup;

class Dispatcher {
 public:
  Dispatcher(DispatcherConfig config, SlotTable table, DispatcherDeps deps);
  // Waits for the background queue drains still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The route table: each route's path, methods, body limit and handlers.
  std::vector<Route> routes();

  // HTTP handlers.
  ServerResponse handleWakeup(ServerRequest& req);
  // /wakeup on the server's I/O thread, for a body already in memory: the
  // events that need neither the lock nor a peer (see eventMayWait), and bad
  // requests. Nothing for the others, which go to handleWakeup on a worker
  // with the decoded event in the request's hand-over.
  std::optional<ServerResponse> answerWakeupAtOnce(ServerRequest& req, std::string_view body);
  ServerResponse handleSlotFree(ServerRequest& req);
  ServerResponse handleSlotOpenedPr(ServerRequest& req);
  ServerResponse handleSlots(ServerRequest& req);
  ServerResponse handleQueue(ServerRequest& req);
  // {"caught_up":N,"mark":"<time>"}: the catch-up from the forge; 404 when
  // there is none.
  ServerResponse handleCatchUp(ServerRequest& req);
  ServerResponse handleBroadcast(ServerRequest& req);

  // Slot assignment of one work request (intent already defaulted).
  void dispatchIssue(const events::WakeupEvent& e, const std::string& intent);
  // Stops the slot busy on repo/issue, if any. Must be called without mu held.
  // A stop command's comment id (0: none) is recorded as handled in the same
  // save as the stop.
  void stopSlotForIssue(const std::string& repo, int64_t issue, int64_t commentId = 0);
  // Hands the oldest queued request to a free slot (at most one per run).
  // Must be called without mu held.
  void tryDrainQueue();
  // Starts tryDrainQueue as a background task and returns at once.
  void startQueueDrain();

  // Restores assignments, opened pull requests and the queue from the state
  // file. Called once, before serving. Fails only when the state file can
  // never be replaced (another user's file in a sticky directory): the
  // service must not start and acknowledge work it cannot keep.
  Status load();

  // --- The catch-up from the forge (see CatchUp) ---------------------------
  enum class Delivery { kActed, kIgnored, kAlreadyHandled, kDroppedForStop };
  // Handles an event exactly as a delivery at /wakeup; says whether its
  // comment was acted on now as a request, ignored (not a request, an own
  // comment, a commenter refused), had been handled already, or was dropped
  // because the service stops.
  Delivery deliver(const events::WakeupEvent& e);
  // Whether comment `id` has been handled (or is being handled right now).
  bool commentHandled(int64_t id) const;
  // Records comment `id` as handled without acting on it, and saves.
  void markHandled(int64_t id);
  std::optional<CatchUpMark> catchUpMark() const;
  // Replaces the mark; `save` writes it too.
  void setCatchUpMark(CatchUpMark mark, bool save);
  // Requests that the catch-up found and handled, shown at /catch-up once
  // the dispatcher runs a catch-up.
  void countCaughtUp();
  void showCaughtUp() { showCaughtUp_ = true; }
  bool stopping() const { return stopping_; }

  // Copies taken under mu.
  std::map<std::string, SlotState> slotsSnapshot() const;
  std::vector<QueuedWork> queueSnapshot() const;

  // Blocks until no background task is running.
  void waitForBackgroundTasks();

  // The service stops: events that would wait for mu_ are answered 503
  // "service unavailable" and dropped; those already waiting for it are
  // dropped once they have it; the one holding it finishes.
  void beginStop();

 private:
  // A decoded delivery, handled; the relay's reply. `delivery`, when given,
  // learns what became of a comment.
  ServerResponse handleEvent(const DecodedWakeup& decoded, Delivery* delivery = nullptr);
  // Under mu_: comment `id` (0: none) is handled from now on.
  void recordHandledLocked(int64_t id);
  // Records comment `id` (0: nothing) and saves.
  void recordHandled(int64_t id);
  // False when the comment is no request (no command, an own comment, a
  // commenter refused).
  bool handleIssueComment(const events::WakeupEvent& e, const events::ClaudeCommand& cmd);
  void handlePullRequestClosed(const events::WakeupEvent& e);
  // Snapshot under mu, then written by the store. Called without mu held.
  void save();
  void startBackground(std::function<void()> task);
  // Checks the slot's identity, then delivers the message; a failure is
  // logged as "dispatcher: <label> <name> identity check failed: ..." or
  // "dispatcher: <label> <name> unreachable: ...". True when the slot took it.
  bool trySlot(const SlotConfig& slot, const std::string& message, std::string_view label);
  // Tries the slots in order, each reserved while it is tried (without mu_;
  // one taken meanwhile is passed over). For the first that takes the
  // message, `take` runs under mu_ before the reservation ends. The name of
  // that slot, or empty; `tried`, when given, gets every slot tried.
  std::string handToFirstSlot(const std::vector<std::string>& candidates, const std::string& message,
                              std::string_view label, const std::function<void(const std::string&)>& take,
                              std::set<std::string>* tried = nullptr);

  DispatcherConfig config_;
  ForgejoCommenter& commenter_;
  RememberingCommenter* ownComments_;
  CommenterPermission* permission_;
  SlotClient& slotClient_;
  Logger& logger_;
  std::function<TimePoint()> now_;
  TaskStarter startTask_;
  StateStore store_;

  // mu_ guards table_ and snapshotSeq_.
  mutable std::mutex mu_;
  // Signalled whenever a hand-over of a request (queued or new) ends.
  std::condition_variable handOverEnded_;
  SlotTable table_;
  uint64_t snapshotSeq_ = 0;
  // Also under mu_: the comments acted on, and the catch-up's mark.
  HandledComments handled_;
  std::optional<CatchUpMark> mark_;
  std::string markFragment_;
  std::atomic<int64_t> caughtUp_{0};
  std::atomic<bool> showCaughtUp_{false};

  // Set by beginStop. Work that has waited for mu_ checks it once it holds
  // mu_: true (and a log line) means the work is dropped.
  bool droppedForStop(const std::string& repo, int64_t issue);
  std::atomic<bool> stopping_{false};

  std::mutex tasksMu_;
  std::condition_variable tasksIdle_;
  int runningTasks_ = 0;
};

}  // namespace tolva::dispatcher
