// The wakeup listener's pending list: every message received at /wakeup,
// exactly as received, oldest first, until the next GET /pending takes them.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tolva::agent {

// Bounds on what the list holds between two reads. A session that never reads
// /pending (it follows the WAKEUP log instead) must not make the listener grow
// without end; when a new message does not fit, the oldest ones go (each has
// already had its WAKEUP line) and the caller warns.
struct PendingLimits {
  std::size_t maxMessages = 10000;
  std::size_t maxBytes = 64u << 20;  // 64 MiB of bodies
};

class PendingMessages {
 public:
  explicit PendingMessages(PendingLimits limits = {}) : limits_(limits) {}

  // Appends one body; returns how many of the oldest bodies were dropped to
  // make room (0 normally). A body is always kept, even one larger than
  // maxBytes on its own.
  std::size_t append(std::string body);
  // Takes the whole list, oldest first, and leaves an empty one in its place.
  std::vector<std::string> takeAll();

 private:
  const PendingLimits limits_;
  std::mutex mu_;
  std::deque<std::string> bodies_;
  std::size_t bytes_ = 0;
};

// The /pending reply value: a JSON array of the bodies, oldest first. A body
// that is JSON is re-encoded compactly (white space between tokens dropped,
// "<" ">" "&" escaped inside strings); a body that is empty or not JSON is
// written as a JSON string holding its text (invalid UTF-8 as U+FFFD), so one
// such body never hides the others. No trailing newline.
std::string pendingListJson(const std::vector<std::string>& bodies);

}  // namespace tolva::agent
