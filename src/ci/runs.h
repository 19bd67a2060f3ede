// Actions runs: the run record and the queries for a branch, a pull request
// and a single run number, and the pull request's head branch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ci/ci_repo.h"
#include "ci/tasks.h"
#include "support/error.h"
#include "support/time_point.h"

namespace tolva::ci {

struct WorkflowRun {
  int64_t id = 0;
  int64_t indexInRepo = 0;  // the run number users see
  std::string prettyRef;    // "#42" for a pull-request run
  std::string title;
  std::string status;
  std::string event;
  std::string htmlUrl;
  TimePoint created;  // unset when absent or null
  TimePoint updated;
};

// A pull request as far as the CI commands read it: its head branch.
struct PrHead {
  std::string ref;
  std::string label;  // the head branch's name, also once the branch is deleted
};
struct PrResponse {
  PrHead head;
};

Result<WorkflowRun> decodeWorkflowRun(const nlohmann::json& v);
// A run listing: the object whose "workflow_runs" holds the runs.
Result<std::vector<WorkflowRun>> decodeRunListing(const nlohmann::json& doc);
Result<PrResponse> decodePrResponse(const nlohmann::json& doc);

inline constexpr int kRunPageSize = 50;
inline constexpr int kRunPageLimit = 10;
inline constexpr std::size_t kBranchRunCount = 20;
inline constexpr std::size_t kRecentRunCount = 50;

// Servers differ in what the run listing honours: some ignore "ref" and give
// no order, the oldest have no run listing at all (404) but list tasks. So the
// queries below filter and order themselves, whatever the server did: runs
// newest first (by run number, then id), read in pages of 50 (10 pages at
// most, fewer once a server that filters and orders has given enough).
// Without a run listing the rows come from the task listing, with what tasks
// do not carry (the run's status, id and times) left unset.

// The newest runs (at most 20) whose ref is the branch.
Result<std::vector<WorkflowRun>> runsForBranch(const CiRepo& c, const std::string& branch);
// The branch's runs, then those of the 50 most recent runs of the repository
// whose ref is "#<pr>" and that are not already listed.
Result<std::vector<WorkflowRun>> runsForPr(const CiRepo& c, int64_t pr,
                                           const std::string& branch);
// The run with that run number, or "run %d not found". Without a run listing
// the run is described from the first of `tasksOfRun` (the run's tasks).
Result<WorkflowRun> runByIndex(const CiRepo& c, int64_t index,
                               const std::vector<CiTask>& tasksOfRun = {});
// A run row as far as one of its tasks tells it.
WorkflowRun runFromTask(const CiTask& task);
// The head branch of the pull request ("" when the server names none). Once
// the branch is deleted the server gives the pull request's own ref
// (refs/pull/N/head) and the branch name in "label" (which a fork's pull
// request may write as owner:branch): then the label's branch.
Result<std::string> prBranch(const CiRepo& c, int64_t pr);

}  // namespace tolva::ci
