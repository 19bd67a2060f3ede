// The wakeup listener's HTTP endpoints: /wakeup stores a message and writes
// its WAKEUP line, /pending hands the stored messages over, /healthz names
// the slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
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

// The WAKEUP line of a message body, on one line whatever the body holds:
// "WAKEUP ", the body, "\n". A JSON body is written compactly (white space
// between tokens dropped, "<" ">" "&" U+2028 U+2029 inside strings escaped, as
// in /pending), so one already compact stays as it is. Any other body keeps
// its text, except that control bytes are escaped (\n \r \t, else \xNN; C1
// controls as \u0080 to \u009f) and so are bytes that are not UTF-8 (\xNN):
// a peer cannot add lines of its own to the log, nor terminal escapes.
std::string wakeupLine(std::string_view body);

class WakeupService {
 public:
  // Takes one whole WAKEUP line ("WAKEUP ...\n") for writing, in one piece.
  // With `mayWait` false it must not wait: when it would have to (its queue is
  // full), it returns false and leaves `line` as it was. Otherwise true.
  using LineWriter = std::function<bool(std::string& line, bool mayWait)>;
  // Receives one whole warning line for standard error.
  using Warner = std::function<void(std::string_view line)>;

  WakeupService(std::string slot, EventFilter filter, LineWriter writeLine, Warner warn,
                PendingLimits limits = {});

  ServerResponse handleWakeup(ServerRequest& req);
  // The same on the I/O thread, for a body already in memory; nothing when
  // the line would have to wait for room (handleWakeup then runs on a worker).
  std::optional<ServerResponse> answerWakeupAtOnce(ServerRequest& req, std::string_view body);
  ServerResponse handlePending(ServerRequest& req);
  ServerResponse handleHealthz(ServerRequest& req);

  // Tells of pending-list drops not yet warned.
  ~WakeupService();

  // /wakeup, /pending and /healthz, for the server.
  std::vector<Route> routes();

 private:
  // Stores the body and hands its line (if the filter admits it) to the
  // writer; nothing when the writer would have to wait and `mayWait` is false.
  std::optional<ServerResponse> receive(std::string body, bool mayWait);
  // Warns of dropped pending messages: at once for the first, then at most
  // once a second with the count since the last warning, so that a session
  // that never reads /pending does not get a warning line per message.
  void warnDropped(std::size_t dropped);

  const std::string slot_;
  const EventFilter filter_;
  const LineWriter writeLine_;
  const Warner warn_;
  PendingMessages pending_;
  std::mutex dropsMu_;
  std::chrono::steady_clock::time_point lastDropWarning_{};
  std::size_t unwarnedDrops_ = 0;
};

}  // namespace tolva::agent
