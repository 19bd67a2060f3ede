// The dispatcher's background tasks (queue drains), counted so that the
// service can wait for them before it goes.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "support/logger.h"

namespace tolva::dispatcher {

// Runs a background task. May throw std::system_error when no task can be
// started (a thread cannot be created).
using TaskStarter = std::function<void(std::function<void()>)>;

// A detached thread per task.
void startThreadTask(std::function<void()> task);

class BackgroundTasks {
 public:
  BackgroundTasks(TaskStarter starter, Logger& logger);

  // Starts the task and returns at once. A task that cannot be started is
  // logged and never runs.
  void start(std::function<void()> task);
  // Blocks until no task is running.
  void waitIdle();

 private:
  void finished();

  TaskStarter starter_;
  Logger& logger_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace tolva::dispatcher
