// Actions runs: the run record and the queries for a branch, a pull request
// and a single run number, and the pull request's head branch.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ci/forgejo_client.h"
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
  std::string htmlURL;
  TimePoint created;  // unset when absent or null
  TimePoint updated;
};

// A pull request as far as the CI commands read it: its head branch.
struct PrHead {
  std::string ref;
};
struct PrResponse {
  PrHead head;
};

Result<WorkflowRun> decodeWorkflowRun(const nlohmann::json& v);
// A run listing: the object whose "workflow_runs" holds the runs.
Result<std::vector<WorkflowRun>> decodeRunListing(const nlohmann::json& doc);
Result<PrResponse> decodePrResponse(const nlohmann::json& doc);

// Escapes text as a URL query component: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

// The latest runs (at most 20) of refs/heads/<branch>, in the server's order.
Result<std::vector<WorkflowRun>> runsForBranch(const ForgejoClient& c, const std::string& branch);
// The branch's runs, then those of the 50 most recent runs of the repository
// whose ref is "#<pr>" and that are not already listed.
Result<std::vector<WorkflowRun>> runsForPR(const ForgejoClient& c, int64_t pr,
                                           const std::string& branch);
// The run with that run number, or "run %d not found".
Result<WorkflowRun> runByIndex(const ForgejoClient& c, int64_t index);
// The head branch of the pull request ("" when the server names none).
Result<std::string> prBranch(const ForgejoClient& c, int64_t pr);

}  // namespace tolva::ci
