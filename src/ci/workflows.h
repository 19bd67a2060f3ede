// Workflow files of a repository and workflow_dispatch.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "ci/ci_repo.h"
#include "support/error.h"

namespace tolva::ci {

struct WorkflowFile {
  std::string name;
  std::string path;
};

Result<WorkflowFile> decodeWorkflowFile(const nlohmann::json& v);

// Where the server looks for workflows, in its order: the first directory
// that exists is the one it runs from.
inline constexpr const char* kWorkflowDirs[] = {".forgejo/workflows", ".gitea/workflows",
                                                ".github/workflows"};

// Every entry of the first of kWorkflowDirs that exists, in the server's
// order, whatever its kind. When none exists, the error of the first.
Result<std::vector<WorkflowFile>> listWorkflows(const CiRepo& c);

// A workflow file name goes into the URL path: it must be a plain file name,
// without "/", "\\", "?", "#", "%", control characters, and not "." or "..".
Status checkWorkflowName(const std::string& name);

// "key=value" pairs of --input into a map (a later key wins); a pair without
// "=" or with an empty key is refused.
Result<std::map<std::string, std::string>> parseWorkflowInputs(
    const std::vector<std::string>& pairs);

// POSTs {"ref": ref} (with "inputs" when there are any) to the workflow's
// dispatches endpoint; a status below 400 is success, any other gives
// "HTTP %d: %s". The name must have passed checkWorkflowName.
Status dispatchWorkflow(const CiRepo& c, const std::string& workflow, const std::string& ref,
                        const std::map<std::string, std::string>& inputs = {});

// Header "FILE"/"PATH", a rule of 80 "-", one line per entry (name padded to
// 40 characters, never cut).
void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files);

}  // namespace tolva::ci
