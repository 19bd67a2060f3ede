// SIGINT and SIGTERM delivered to a waiting thread: a queue of capacity 1.
// While a SignalQueue exists the two signals no longer end the process; before
// it is made and after it is gone they keep their default effect.
#pragma once

#include <signal.h>

namespace tolva {

class SignalQueue {
 public:
  // Installs the handlers (a self-pipe, POSIX only). One queue at a time.
  SignalQueue();
  ~SignalQueue();  // restores the handlers that were there before
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until the first signal arrives (or cancel()); returns the signal
  // number, or 0 when cancelled. Later signals have no further effect: they
  // are swallowed while the queue exists.
  int wait();
  // Wakes wait() without a signal (used when the service ends on its own).
  void cancel();

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace tolva
