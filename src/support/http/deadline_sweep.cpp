// Deadlines without a timer per connection: each connection notes when its
// current operation must have ended, and one sweep, a fraction of the head
// deadline apart, cancels what is late.
#include <boost/asio/post.hpp>

#include <algorithm>

#include "support/http/connection.h"
#include "support/http/shared_state.h"

namespace tolva::http_internal {

// The sweep runs on the I/O thread while connections are open.
void SharedServerState::startSweeping() {
  if (sweeping || !sweepTimer) return;
  sweeping = true;
  auto period = std::clamp<std::chrono::steady_clock::duration>(headDeadline / 8, std::chrono::milliseconds(10),
                                                                std::chrono::seconds(1));
  sweepTimer->expires_after(period);
  sweepTimer->async_wait([this](const beast::error_code& ec) {
    sweeping = false;
    if (!ec) sweep();
  });
}

void SharedServerState::sweep() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::vector<std::shared_ptr<Connection>> late;
  bool open = false;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    open = openConnections > 0;
    for (const auto& weak : connections) {
      auto conn = weak.lock();
      if (!conn) continue;
      auto due = conn->deadline.load();
      if (due != 0 && due <= now) late.push_back(std::move(conn));
    }
  }
  for (const auto& conn : late) asio::post(conn->executor(), [conn] { conn->onSweep(); });
  late.clear();  // each may hold the last reference, which takes mu
  if (open) startSweeping();
}

}  // namespace tolva::http_internal
