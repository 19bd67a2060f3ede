#include "ci/workflows.h"

#include <fmt/format.h>

#include "ci/run_listing.h"
#include "forge/forgejo_request.h"
#include "support/json_reader.h"

namespace tolva::ci {

Result<WorkflowFile> decodeWorkflowFile(const nlohmann::json& v) {
  WorkflowFile f;
  if (auto st = requireRecord(v, "workflowFile"); !st) return fail(st.error());
  if (auto st = readField(getString(v, "name"), f.name); !st) return fail(st.error());
  if (auto st = readField(getString(v, "path"), f.path); !st) return fail(st.error());
  return f;
}

Result<std::vector<WorkflowFile>> listWorkflows(const ForgejoClient& c) {
  auto doc = c.get(fmt::format("repos/{}/contents/.forgejo/workflows", c.repo));
  if (!doc) return fail(doc.error());
  return decodeList<WorkflowFile>(*doc, "main.workflowFile", decodeWorkflowFile);
}

Status dispatchWorkflow(const ForgejoClient& c, const std::string& workflow,
                        const std::string& ref) {
  forge::ForgejoCall call{"POST", fmt::format("repos/{}/actions/workflows/{}/dispatches", c.repo, workflow),
                          forge::singleKeyObject("ref", ref)};
  call.skipBodyBelow = 400;  // a success is decided by the status alone
  auto resp = c.api().send(call);
  if (!resp) return fail(resp.error());
  return ok();
}

void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files) {
  out << padRight("FILE", 40) << " PATH\n";
  out << std::string(80, '-') << '\n';
  for (const auto& f : files) out << padRight(f.name, 40) << ' ' << f.path << '\n';
}

}  // namespace tolva::ci
