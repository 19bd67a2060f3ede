/*
 * Holds the throttled log, the snapshot of open connections and a descriptor helper.
 */
#include "support/http/shared_state.h"

#include <fcntl.h>

#include "support/http/connection.h"

namespace tolva::http_internal {

void SharedServerState::say(const std::string& line) {
  std::function<void(const std::string&)> to;
  std::size_t skipped = 0;
  {
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (!log) return;
    if (now - lastSaid < std::chrono::seconds(1)) {
      ++unsaid;
      return;
    }
    lastSaid = now;
    skipped = unsaid;
    unsaid = 0;
    // Copied under the lock but called after it, so a slow log does not hold up threads that need
    // mu, and a logTo() meanwhile cannot replace the function being run.
    to = log;
  }
  to(skipped ? line + " (and " + std::to_string(skipped) + " similar line(s) left out)" : line);
}

std::vector<std::shared_ptr<Connection>> SharedServerState::liveConnections() {
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& weak : connections) {
    if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tolva::http_internal
