// Runs a function on a thread with a small stack, the size macOS gives
// secondary threads (512 KiB), so that deep recursion fails here as it would
// there.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tolva::testing {

inline constexpr std::size_t kSmallThreadStack = 512 * 1024;

// False when the thread cannot be started.
inline bool runOnSmallStack(const std::function<void()>& fn, std::size_t stackBytes = kSmallThreadStack) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace tolva::testing
