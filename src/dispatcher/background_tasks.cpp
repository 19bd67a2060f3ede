/*
 * Runs each task through the starter and keeps a count that waitIdle blocks on until it is zero.
 */
#include "dispatcher/background_tasks.h"

#include <system_error>
#include <thread>

namespace tolva::dispatcher {

void startThreadTask(std::function<void()> task) { std::thread(std::move(task)).detach(); }

BackgroundTasks::BackgroundTasks(TaskStarter starter, Logger& logger)
    : starter_(starter ? std::move(starter) : TaskStarter(startThreadTask)), logger_(logger) {}

void BackgroundTasks::start(std::function<void()> task) {
  {
    // Counted before the starter runs, so waitIdle cannot miss a task whose thread has yet to
    // begin.
    std::lock_guard lock(mu_);
    ++running_;
  }
  try {
    starter_([this, task = std::move(task)] {
      task();
      finished();
    });
  } catch (const std::system_error& e) {
    // The task never runs: nothing stays counted, and the caller goes on.
    logger_.print("dispatcher: could not start background task: {}", e.what());
    finished();
  }
}

void BackgroundTasks::finished() {
  std::lock_guard lock(mu_);
  // Notified under the lock, so a waiter cannot return before notify_all is done.
  if (--running_ == 0) idle_.notify_all();
}

void BackgroundTasks::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace tolva::dispatcher
