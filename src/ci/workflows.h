// Workflow files of a repository and workflow_dispatch.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "ci/forgejo_client.h"
#include "support/error.h"

namespace tolva::ci {

struct workflowFile {
  std::string Name;
  std::string Path;
};

Result<workflowFile> decodeWorkflowFile(const nlohmann::json& v);

// Every entry of .forgejo/workflows, in the server's order, whatever its kind.
Result<std::vector<workflowFile>> listWorkflows(const forgejoClient& c);
// POSTs {"ref": ref} to the workflow's dispatches endpoint; a status below 400
// is success, any other gives "HTTP %d: %s".
Status dispatchWorkflow(const forgejoClient& c, const std::string& workflow,
                        const std::string& ref);

// Header "FILE"/"PATH", a rule of 80 "-", one line per entry (name padded to
// 40 characters, never cut).
void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files);

}  // namespace tolva::ci
