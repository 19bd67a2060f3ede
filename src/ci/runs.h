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

struct workflowRun {
  int64_t ID = 0;
  int64_t IndexInRepo = 0;  // the run number users see
  std::string PrettyRef;    // "#42" for a pull-request run
  std::string Title;
  std::string Status;
  std::string Event;
  std::string HTMLURL;
  TimePoint Created;  // unset when absent or null
  TimePoint Updated;
};

// A pull request as far as the CI commands read it: its head branch.
struct prHead {
  std::string Ref;
};
struct prResponse {
  prHead Head;
};

Result<workflowRun> decodeWorkflowRun(const nlohmann::json& v);
// A run listing: the object whose "workflow_runs" holds the runs.
Result<std::vector<workflowRun>> decodeRunListing(const nlohmann::json& doc);
Result<prResponse> decodePrResponse(const nlohmann::json& doc);

// Escapes text as a URL query component: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

// The latest runs (at most 20) of refs/heads/<branch>, in the server's order.
Result<std::vector<workflowRun>> runsForBranch(const forgejoClient& c, const std::string& branch);
// The branch's runs, then those of the 50 most recent runs of the repository
// whose ref is "#<pr>" and that are not already listed.
Result<std::vector<workflowRun>> runsForPR(const forgejoClient& c, int64_t pr,
                                           const std::string& branch);
// The run with that run number, or "run %d not found".
Result<workflowRun> runByIndex(const forgejoClient& c, int64_t index);
// The head branch of the pull request ("" when the server names none).
Result<std::string> prBranch(const forgejoClient& c, int64_t pr);

}  // namespace tolva::ci
