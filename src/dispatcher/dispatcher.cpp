/*
 * Builds the parts of the service around one shared table and gives the catch-up its access to
 * that table. The parts hold references to each other, so the order in which they are built and
 * the wait before they are destroyed both matter. Methods here change the table under its lock and
 * save the state after releasing it.
 */
#include "dispatcher/dispatcher.h"

#include "support/json_writer.h"

namespace tolva::dispatcher {

// Members are built in the order the header declares them, not in the order of this list. The
// shared table, state, hand-over and drain must stay declared before the parts that receive them.
Dispatcher::Dispatcher(DispatcherConfig config, SlotTable table, DispatcherDeps deps)
    : config_(std::move(config)),
      ownComments_(deps.ownComments),
      shared_(std::move(table)),
      tasks_(std::move(deps.startTask), deps.logger),
      state_(config_.stateFile, shared_, deps.ownComments, deps.slotClient, deps.logger),
      handOver_(shared_, deps.slotClient, deps.logger),
      drain_(shared_, handOver_, state_, tasks_, deps.commenter, deps.logger, deps.now, config_.selfUrl),
      assigner_(shared_, handOver_, deps.slotClient, drain_, state_, deps.commenter, deps.logger, deps.now,
                config_.selfUrl),
      feedback_(shared_, deps.slotClient, state_, drain_, deps.logger),
      control_(shared_, deps.slotClient, deps.logger),
      intake_(config_.allowUsers, config_.repo, shared_, assigner_, feedback_, state_, deps.commenter,
              deps.permission, deps.logger) {
  if (deps.now) shared_.now = deps.now;
  // A remembered comment is on disk before it is posted.
  if (ownComments_) ownComments_->persistWith([this] { state_.save(); });
}

// Waits first, because running tasks still use the members. The callback is then cleared because
// it captures `this`, and the comment memory outlives the dispatcher.
Dispatcher::~Dispatcher() {
  waitForBackgroundTasks();
  if (ownComments_) ownComments_->persistWith({});
}

Status Dispatcher::load() { return state_.load(); }

void Dispatcher::startQueueDrain() { drain_.start(); }

void Dispatcher::waitForBackgroundTasks() { tasks_.waitIdle(); }

void Dispatcher::beginStop() { shared_.stopping = true; }

bool Dispatcher::commentHandled(int64_t id) const {
  std::lock_guard lock(shared_.mu);
  return shared_.handled.handled(id);
}

void Dispatcher::markHandled(int64_t id) {
  // An id of 0 is neither recorded nor does it cause a save.
  if (id == 0) return;
  {
    std::lock_guard lock(shared_.mu);
    shared_.recordHandled(id);
  }
  state_.save();
}

std::optional<CatchUpMark> Dispatcher::catchUpMark() const {
  std::lock_guard lock(shared_.mu);
  return shared_.mark;
}

void Dispatcher::setCatchUpMark(CatchUpMark mark, bool save) {
  {
    std::lock_guard lock(shared_.mu);
    // Encoded before the mark is moved from, and under the same lock, so the stored fragment and
    // the mark match for whoever reads them next.
    shared_.markFragment = encodeMarkFragment(mark);
    shared_.mark = std::move(mark);
  }
  if (save) state_.save();
}

void Dispatcher::countCaughtUp() {
  // Starts at zero with each dispatcher object; the metrics counter is raised separately.
  ++caughtUp_;
  metrics::countCaughtUp();
}

ServerResponse Dispatcher::handleCatchUp(ServerRequest&) {
  if (!showCatchUp_) return ServerResponse::error(404, "no catch-up from Forgejo (--catch-up-window 0)");
  const std::optional<CatchUpMark> mark = catchUpMark();
  JsonWriter w;
  w.beginObject();
  w.key("caught_up").integer(caughtUp_.load());
  // The key is left out until a mark has been set.
  if (mark) w.key("mark").time(mark->time);
  w.endObject();
  return ServerResponse::json(w.take());
}

}  // namespace tolva::dispatcher
