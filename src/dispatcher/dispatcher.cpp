#include "dispatcher/dispatcher.h"

namespace tolva::dispatcher {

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
      intake_(config_.allowUsers, config_.repo, shared_, assigner_, feedback_, deps.commenter, deps.permission, deps.logger) {
  // A remembered comment is on disk before it is posted.
  if (ownComments_) ownComments_->persistWith([this] { state_.save(); });
}

Dispatcher::~Dispatcher() {
  waitForBackgroundTasks();
  if (ownComments_) ownComments_->persistWith({});
}

Status Dispatcher::load() { return state_.load(); }

void Dispatcher::startQueueDrain() { drain_.start(); }

void Dispatcher::waitForBackgroundTasks() { tasks_.waitIdle(); }

void Dispatcher::beginStop() { shared_.stopping = true; }

}  // namespace tolva::dispatcher
