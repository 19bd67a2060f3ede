// The dispatcher service: owns the slot table under its one lock and the
// parts that work on it, and gives the server its routes.
//
//   Intake        /wakeup: decodes events, hands each to its handler
//   Assigner      assignment, follow-up routing and queueing of a request
//   QueueDrain    hands queued requests to slots that became free
//   SlotFeedback  stops, /slot/free and /slot/opened-pr
//   ControlApi    /slots, /queue and /broadcast
//   StateKeeper   the state file: save after each change, load at start
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/assignment.h"
#include "dispatcher/background_tasks.h"
#include "dispatcher/commenter.h"
#include "dispatcher/commenter_permission.h"
#include "dispatcher/control_api.h"
#include "dispatcher/intake.h"
#include "dispatcher/own_comments.h"
#include "dispatcher/queue_drain.h"
#include "dispatcher/shared_table.h"
#include "dispatcher/slot_client.h"
#include "dispatcher/slot_feedback.h"
#include "dispatcher/slot_hand_over.h"
#include "dispatcher/slot_table.h"
#include "dispatcher/state_keeper.h"
#include "metrics/dispatcher_metrics.h"
#include "metrics/registry.h"
#include "support/http_server.h"
#include "support/logger.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

struct DispatcherConfig {
  std::string selfUrl;    // "http://" + LAN address + ":" + port
  std::string stateFile;  // empty: nothing is persisted
  std::vector<std::string> allowUsers;  // --allow-user; empty: everyone
  // --repo: events of any other repository are dropped; empty: no check.
  std::string repo;
};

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

// What GET /metrics serves: the registry, and the gauges set before each scrape.
struct OperatorMetrics {
  metrics::Registry& registry;
  metrics::DispatcherMetrics& counted;
  HttpClient& listenerHttp;  // the status page's listener checks
};

class Dispatcher {
 public:
  Dispatcher(DispatcherConfig config, SlotTable table, DispatcherDeps deps);
  // Waits for the background queue drains still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Every route of the service: the relay's, the slots' and the operator's
  // (the status page; GET /metrics when `metrics` is given).
  std::vector<Route> routes(const OperatorMetrics* metrics = nullptr);

  // See StateKeeper::load. Called once, before serving.
  Status load();
  // Starts a queue drain in the background (nothing when the queue is empty).
  void startQueueDrain();
  // Blocks until no background task is running.
  void waitForBackgroundTasks();
  // The service stops: events that would wait for the lock are answered 503
  // "service unavailable" and dropped; those already waiting for it are
  // dropped once they have it; the one holding it finishes.
  void beginStop();

  std::map<std::string, SlotState> slotsSnapshot() const { return control_.slotsSnapshot(); }
  std::vector<QueuedWork> queueSnapshot() const { return control_.queueSnapshot(); }

  // --- For the catch-up from the forge (see CatchUp) -----------------------
  // Handles an event exactly as a delivery at /wakeup.
  IntakeResult deliver(const events::WakeupEvent& e) { return intake_.deliver(e); }
  // Whether comment `id` has been handled.
  bool commentHandled(int64_t id) const;
  // Records comment `id` as handled without acting on it, and saves.
  void markHandled(int64_t id);
  std::optional<CatchUpMark> catchUpMark() const;
  // Replaces the mark; `save` writes it at once (else with the next save).
  void setCatchUpMark(CatchUpMark mark, bool save);
  // A request the catch-up found and handled (GET /catch-up, /metrics).
  void countCaughtUp();
  // GET /catch-up answers (else 404): the dispatcher runs a catch-up.
  void showCatchUp() { showCatchUp_ = true; }
  bool stopping() const { return shared_.stopping; }
  // {"caught_up":N,"mark":"<time>"}.
  ServerResponse handleCatchUp(ServerRequest& req);

  Intake& intake() { return intake_; }
  Assigner& assigner() { return assigner_; }
  QueueDrain& queueDrain() { return drain_; }
  SlotFeedback& slotFeedback() { return feedback_; }
  ControlApi& controlApi() { return control_; }

 private:
  DispatcherConfig config_;
  RememberingCommenter* ownComments_;
  SharedTable shared_;
  BackgroundTasks tasks_;
  StateKeeper state_;
  SlotHandOver handOver_;
  QueueDrain drain_;
  Assigner assigner_;
  SlotFeedback feedback_;
  ControlApi control_;
  Intake intake_;
  std::atomic<int64_t> caughtUp_{0};
  std::atomic<bool> showCatchUp_{false};
};

}  // namespace tolva::dispatcher
