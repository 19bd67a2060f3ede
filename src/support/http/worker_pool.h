// Threads for handlers that may block: one per request in flight, reused
// while work comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tolva::http_internal {

class WorkerPool {
 public:
  ~WorkerPool() { stop(); }

  // False when no thread could be found or started for the task.
  bool run(std::function<void()> task);
  // Runs what was handed over, then ends every thread.
  void stop();

 private:
  void loop(std::list<std::thread>::iterator self);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tolva::http_internal
