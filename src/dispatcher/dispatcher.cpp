// The dispatcher service: construction, state-file save and restore, and its
// background tasks.
#include "dispatcher/dispatcher.h"

#include <system_error>
#include <thread>

#include "metrics/dispatcher_metrics.h"
#include "support/quote.h"

namespace tolva::dispatcher {

void startThreadTask(std::function<void()> task) { std::thread(std::move(task)).detach(); }

Dispatcher::Dispatcher(DispatcherConfig config, SlotTable table, DispatcherDeps deps)
    : config_(std::move(config)),
      commenter_(deps.commenter),
      ownComments_(deps.ownComments),
      permission_(deps.permission),
      slotClient_(deps.slotClient),
      logger_(deps.logger),
      now_(std::move(deps.now)),
      startTask_(deps.startTask ? std::move(deps.startTask) : TaskStarter(startThreadTask)),
      store_(config_.stateFile, deps.logger),
      table_(std::move(table)) {
  // A remembered comment is on disk before it is posted.
  if (ownComments_) ownComments_->persistWith([this] { save(); });
}

Dispatcher::~Dispatcher() {
  waitForBackgroundTasks();
  if (ownComments_) ownComments_->persistWith({});
}

std::map<std::string, SlotState> Dispatcher::slotsSnapshot() const {
  std::lock_guard lock(mu_);
  return table_.slots;
}

std::vector<QueuedWork> Dispatcher::queueSnapshot() const {
  std::lock_guard lock(mu_);
  return queuedWork(table_);
}

void Dispatcher::save() {
  if (!store_.enabled()) return;
  StateSnapshot snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = snapshotOf(table_);
    // Taken under mu_ too, so that a newer snapshot never lacks a comment
    // that an older one held.
    if (ownComments_) snapshot.ownComments = ownComments_->rememberedFragments();
    snapshot.handled = handled_.fragments();
    snapshot.mark = markFragment_;
    snapshot.seq = ++snapshotSeq_;
  }
  store_.save(std::move(snapshot));
}

Status Dispatcher::load() {
  if (Status st = store_.checkReplaceable(); !st) return st;
  store_.removeStaleTemporaries();
  std::optional<PersistedState> state = store_.load();
  if (!state) return ok();
  if (state->ownComments && ownComments_) ownComments_->restore(*state->ownComments);
  std::unique_lock lock(mu_);
  if (state->handled) handled_.restore(*state->handled, now_());
  if (state->mark) {
    mark_ = std::move(state->mark);
    markFragment_ = encodeMarkFragment(*mark_);
  }
  if (state->slots) {
    for (const auto& [name, p] : *state->slots) {
      auto it = table_.slots.find(name);
      if (it == table_.slots.end()) {
        logger_.print("dispatcher: load: ignoring state for unknown slot {}", quote(name));
        continue;
      }
      it->second.openedPr = p.openedPr;
      if (p.status != kStatusBusy) continue;
      SlotConfig config = it->second.config;
      lock.unlock();
      Status st = slotClient_.verifySlotIdentity(config);
      lock.lock();
      if (!st) {
        logger_.print("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) "
                       "\u2014 marking free",
                       name, p.assignedIssue, st.error().message());
        continue;
      }
      restoreBusy(table_, name, p.assignedRepo, p.assignedIssue, p.assignedAt);
      logger_.print("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
                     p.assignedIssue, p.assignedRepo);
    }
  }
  if (state->queue && !state->queue->empty()) {
    for (QueuedWork& q : *state->queue) {
      auto fragment = encodeQueuedFragment(q);
      appendQueued(table_, std::move(q), std::move(fragment));
    }
    logger_.print("dispatcher: load: restored {} queued items", state->queue->size());
  }
  return ok();
}

void Dispatcher::recordHandledLocked(int64_t id) {
  if (id != 0) handled_.record(id, now_());
}

void Dispatcher::recordHandled(int64_t id) {
  if (id == 0) return;
  {
    std::lock_guard lock(mu_);
    recordHandledLocked(id);
  }
  save();
}

bool Dispatcher::commentHandled(int64_t id) const {
  std::lock_guard lock(mu_);
  return handled_.handled(id);
}

void Dispatcher::markHandled(int64_t id) { recordHandled(id); }

std::optional<CatchUpMark> Dispatcher::catchUpMark() const {
  std::lock_guard lock(mu_);
  return mark_;
}

void Dispatcher::setCatchUpMark(CatchUpMark mark, bool saveNow) {
  {
    std::lock_guard lock(mu_);
    markFragment_ = encodeMarkFragment(mark);
    mark_ = std::move(mark);
  }
  if (saveNow) save();
}

void Dispatcher::countCaughtUp() {
  ++caughtUp_;
  metrics::countCaughtUp();
}

void Dispatcher::startQueueDrain() {
  {
    // Nothing waits (the common case when a slot reports back): no task. A
    // request queued after this look found the slot free itself.
    std::lock_guard lock(mu_);
    if (table_.queue.empty()) return;
  }
  startBackground([this] { tryDrainQueue(); });
}

void Dispatcher::startBackground(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMu_);
    ++runningTasks_;
  }
  try {
    startTask_([this, task = std::move(task)] {
      task();
      std::lock_guard lock(tasksMu_);
      if (--runningTasks_ == 0) tasksIdle_.notify_all();
    });
  } catch (const std::system_error& e) {
    // The task never runs: nothing stays counted, and the caller goes on.
    logger_.print("dispatcher: could not start background task: {}", e.what());
    std::lock_guard lock(tasksMu_);
    if (--runningTasks_ == 0) tasksIdle_.notify_all();
  }
}

void Dispatcher::waitForBackgroundTasks() {
  std::unique_lock lock(tasksMu_);
  tasksIdle_.wait(lock, [this] { return runningTasks_ == 0; });
}

}  // namespace tolva::dispatcher
