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

// The most handlers that run at once; a request beyond them is answered 503
// (a client such as the relay tries again later). Each may hold outgoing
// connections of its own, for which descriptors are kept in reserve.
inline constexpr std::size_t kMaxWorkers = 64;

class WorkerPool {
 public:
  ~WorkerPool() { stop(); }

  void setLimit(std::size_t limit) {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }
  // False when no thread is free and no more may or can be started.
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
  std::size_t limit_ = kMaxWorkers;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tolva::http_internal
