// Tasks (jobs) of a run, found by paging through the repository's task list.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ci/ci_repo.h"
#include "support/error.h"

namespace tolva::ci {

struct CiTask {
  int64_t id = 0;
  std::string name;
  int64_t runNumber = 0;  // the run's indexInRepo
  std::string headBranch;
  std::string status;
  std::string displayTitle;
  std::string event;  // what started the run
};

Result<CiTask> decodeCiTask(const nlohmann::json& v);
// A task listing: the object whose "workflow_runs" holds the tasks.
Result<std::vector<CiTask>> decodeTaskListing(const nlohmann::json& doc);

inline constexpr int kTaskPageSize = 50;
inline constexpr int kTaskPageLimit = 10;
// The listing runs newest first: once a page ends more than this many run
// numbers below the wanted run, later pages cannot hold it.
inline constexpr int64_t kTaskRunWindow = 100;

// Reads the task listing (newest first) page by page, asking for pages of 50
// from page 1, and hands each page to `onPage` until it returns false, the
// page is empty, the listing has no more, or page 10 has been read. The server
// may cap a page below 50 (its MAX_RESPONSE_ITEMS): a shorter page ends the
// listing only when "total_count" says nothing remains (or is absent). A
// failed page fails the whole walk.
Status forEachTaskPage(const CiRepo& c,
                       const std::function<bool(const std::vector<CiTask>&)>& onPage);

// The tasks of run `runNumber` in listing order, from the pages above; the
// walk also stops after a page whose last task lies more than 100 runs below
// the wanted one.
Result<std::vector<CiTask>> tasksForRun(const CiRepo& c, int64_t runNumber);

}  // namespace tolva::ci
