// The wakeup listener's HTTP endpoints: /wakeup stores a message and writes
// its WAKEUP line, /pending hands the stored messages over, /healthz names
// the slot.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event_filter.h"
#include "agent/pending_messages.h"
#include "support/http_server.h"

namespace tolva::agent {

// The largest message body accepted at /wakeup: 1 MiB. A longer body is
// answered with 413 "request body too large" and neither stored nor written.
inline constexpr std::size_t kMaxWakeupBody = 1u << 20;

class WakeupService {
 public:
  // Receives one whole WAKEUP line ("WAKEUP <body>\n"); must hand it over in
  // one write.
  using LineWriter = std::function<void(std::string_view line)>;
  // Receives one whole warning line for standard error.
  using Warner = std::function<void(std::string_view line)>;

  WakeupService(std::string slot, EventFilter filter, LineWriter writeLine, Warner warn,
                PendingLimits limits = {});

  ServerResponse handleWakeup(ServerRequest& req);
  ServerResponse handlePending(ServerRequest& req);
  ServerResponse handleHealthz(ServerRequest& req);

  // /wakeup, /pending and /healthz, for the server.
  std::vector<Route> routes();

 private:
  const std::string slot_;
  const EventFilter filter_;
  const LineWriter writeLine_;
  const Warner warn_;
  PendingMessages pending_;
};

}  // namespace tolva::agent
