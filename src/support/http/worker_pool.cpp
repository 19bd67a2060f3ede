/*
 * Runs queued tasks on threads started on demand. run() queues a task, then wakes a waiting thread
 * or starts one; loop() takes tasks in order until stopped or idle too long. A thread that ends
 * from idleness leaves its handle in retired_, for the next run() or stop() to join.
 */
#include "support/http/worker_pool.h"

#include <exception>

namespace tolva::http_internal {
namespace {

// Workers kept waiting for the next request; more are started on demand and
// end once idle.
constexpr std::size_t kIdleWorkers = 8;
constexpr auto kWorkerIdleTime = std::chrono::seconds(5);

}  // namespace

bool WorkerPool::run(std::function<void()> task) {
  std::vector<std::thread> retired;
  bool started = true;
  {
    std::lock_guard lock(mu_);
    retired.swap(retired_);
    tasks_.push_back(std::move(task));
    // A notified worker counts as idle until it holds mu_, so the whole queue is compared: one
    // idle and two queued needs another thread.
    if (tasks_.size() > idle_ && threads_.size() >= limit_) {
      tasks_.pop_back();
      started = false;
    } else if (tasks_.size() > idle_) {
      try {
        // The new thread blocks on mu_ in loop() until this assignment is done.
        auto it = threads_.emplace(threads_.end());
        *it = std::thread([this, it] { loop(it); });
      } catch (const std::exception&) {
        threads_.pop_back();
        // With other threads alive, the task stays queued for one of them.
        if (threads_.empty()) {
          tasks_.pop_back();
          started = false;
        }
      }
    } else {
      cv_.notify_one();
    }
  }
  for (auto& t : retired) t.join();
  return started;
}

void WorkerPool::stop() {
  std::list<std::thread> all;
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(threads_);
    retired.swap(retired_);
  }
  cv_.notify_all();
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
  for (auto& t : retired) t.join();
}

void WorkerPool::loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, kWorkerIdleTime, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_ && tasks_.empty()) return;
    if (!woke) {
      // idle_ no longer counts this worker: of nine waiting one ends, of eight none.
      if (idle_ >= kIdleWorkers) {
        // Idle for long with enough others waiting: end, to be joined by
        // whoever starts the next task.
        retired_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys the task's captures while mu_ is free.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace tolva::http_internal
