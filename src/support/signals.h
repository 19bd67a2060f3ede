// SIGINT and SIGTERM delivered to a waiting thread: a queue of capacity 1.
// Before start() the signals keep their default effect.
#pragma once

namespace tolva {

class SignalQueue {
 public:
  // Installs the handlers (a self-pipe, POSIX only).
  SignalQueue();
  ~SignalQueue();  // restores the default handlers
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until the first signal arrives (or cancel()); returns the signal
  // number, or 0 when cancelled. Later signals have no further effect.
  int wait();
  // Wakes wait() without a signal (used when the service ends on its own).
  void cancel();

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace tolva
