/*
 * Tests the atomic stop flag and logs the request when set; the caller does the actual dropping.
 */
#include "dispatcher/shared_table.h"

namespace tolva::dispatcher {

bool SharedTable::droppedForStop(Logger& logger, const std::string& repo, int64_t issue) const {
  if (!stopping) return false;
  logger.print("dispatcher: shutting down: dropped request for issue={} repo={}", issue, repo);
  return true;
}

}  // namespace tolva::dispatcher
