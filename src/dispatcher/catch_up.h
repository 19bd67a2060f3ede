// The catch-up from the forge. Forgejo sends each webhook once, and a relay or
// a sleeping workstation can miss it; the forge's comment listing is the
// record of what was asked. At start and then every minute, the catch-up reads
// the repository's comments made since its mark and hands every /claude
// comment that the dispatcher has not handled, oldest first, to the
// dispatcher's intake exactly as if the relay had delivered it; and it stops
// each busy slot whose pull request was closed meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dispatcher/dispatcher.h"
#include "dispatcher/forge_listing.h"
#include "support/error.h"
#include "support/logger.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

struct CatchUpConfig {
  std::string repo;
  // Requests made longer ago than this are not dispatched (logged and
  // recorded as handled). Must be above zero.
  std::chrono::seconds window{std::chrono::hours(24)};
  // One run reads at most this many pages; the next run goes on from there.
  int maxPages = 10;
  int pageSize = 50;
  std::chrono::milliseconds interval{std::chrono::minutes(1)};
};

class CatchUp {
 public:
  CatchUp(Dispatcher& dispatcher, ForgeListing& forge, Logger& logger, std::function<TimePoint()> now,
          CatchUpConfig config);
  // Stops the background runs.
  ~CatchUp();
  CatchUp(const CatchUp&) = delete;
  CatchUp& operator=(const CatchUp&) = delete;

  // One catch-up: closed pull requests first, then the comments.
  void runOnce();
  // A first start on the repository (no mark, or one of another repository):
  // sets the mark to now and saves it. True when it did.
  bool markFirstStart();
  // Runs at once and then every interval on a thread of its own, until stop.
  void start();
  // Ends the background runs: a run in progress ends after the request it is
  // handling. Waits for the thread.
  void stop();

 private:
  void stopClosedPullRequests();
  void readComments();
  void readSinceMark();
  // Handles one comment new since the mark; false when the service stops
  // (the mark must not move past it).
  bool handleComment(const RepoComment& c);

  Dispatcher& dispatcher_;
  ForgeListing& forge_;
  Logger& logger_;
  std::function<TimePoint()> now_;
  CatchUpConfig config_;

  // A first start was just marked: the next run has nothing to read yet.
  std::atomic<bool> justMarked_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Parses a duration such as "24h", "90m", "1h30m", "45s" or "0" (units h, m,
// s; at least one unit unless the value is 0).
Result<std::chrono::seconds> parseDurationText(std::string_view text);

}  // namespace tolva::dispatcher
