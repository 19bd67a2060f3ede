/*
 * Checks SignalQueue by sending real signals to this process and reading them with wait(), which
 * gives the first signal, or 0 after cancel(). A queue takes over SIGINT and SIGTERM while it
 * exists and its destructor puts the earlier handling back, so its scope matters in each test.
 */
#include "support/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tolva {
namespace {

using namespace std::chrono_literals;

TEST(SignalQueue, DeliversTheFirstSignalToTheWaiter) {
  for (int sig : {SIGINT, SIGTERM}) {
    SignalQueue q;
    auto waiter = std::async(std::launch::async, [&q] { return q.wait(); });
    // The timeout shows that wait() blocks while no signal has come.
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), sig);
  }
}

TEST(SignalQueue, SignalBeforeWaitIsKeptAndLaterOnesAreHarmless) {
  SignalQueue q;
  ASSERT_EQ(::raise(SIGTERM), 0);
  // Further signals neither end the process nor block the handler, even once
  // more have come than the pipe holds.
  for (int i = 0; i < 70000; ++i) ::raise(SIGINT);
  EXPECT_EQ(q.wait(), SIGTERM);
}

TEST(SignalQueue, CancelWakesTheWaiterWithZero) {
  SignalQueue q;
  auto waiter = std::async(std::launch::async, [&q] { return q.wait(); });
  std::this_thread::sleep_for(50ms);
  q.cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 0);
}

TEST(SignalQueue, RestoresThePreviousHandlers) {
  struct sigaction ign {};
  // Differs from the default action, so a queue that merely reset to the default would be caught.
  ign.sa_handler = SIG_IGN;
  struct sigaction saved {};
  sigaction(SIGTERM, &ign, &saved);
  { SignalQueue q; }
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGTERM, &saved, nullptr);
}

TEST(SignalQueueDeathTest, SignalsKeepTheirDefaultEffectWithoutAQueue) {
  // This style runs the statement in a newly started test binary instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        { SignalQueue q; }
        ::raise(SIGTERM);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace tolva
