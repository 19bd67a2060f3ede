// Workflow files of a repository and workflow_dispatch.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "ci/forgejo_client.h"
#include "support/error.h"

namespace tolva::ci {

struct WorkflowFile {
  std::string name;
  std::string path;
};

Result<WorkflowFile> decodeWorkflowFile(const nlohmann::json& v);

// Every entry of .forgejo/workflows, in the server's order, whatever its kind.
Result<std::vector<WorkflowFile>> listWorkflows(const ForgejoClient& c);
// POSTs {"ref": ref} to the workflow's dispatches endpoint; a status below 400
// is success, any other gives "HTTP %d: %s".
Status dispatchWorkflow(const ForgejoClient& c, const std::string& workflow,
                        const std::string& ref);

// Header "FILE"/"PATH", a rule of 80 "-", one line per entry (name padded to
// 40 characters, never cut).
void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files);

}  // namespace tolva::ci
