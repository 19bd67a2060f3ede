#include "ci/workflows.h"

#include <fmt/format.h>

#include "ci/run_listing.h"
#include "forge/forgejo_request.h"
#include "support/json_reader.h"

namespace tolva::ci {

Result<workflowFile> decodeWorkflowFile(const nlohmann::json& v) {
  workflowFile f;
  if (auto st = requireRecord(v, "workflowFile"); !st) return fail(st.error());
  if (auto st = readField(getString(v, "name"), f.Name); !st) return fail(st.error());
  if (auto st = readField(getString(v, "path"), f.Path); !st) return fail(st.error());
  return f;
}

Result<std::vector<workflowFile>> listWorkflows(const forgejoClient& c) {
  auto doc = c.get(fmt::format("repos/{}/contents/.forgejo/workflows", c.repo));
  if (!doc) return fail(doc.error());
  return decodeList<workflowFile>(*doc, "main.workflowFile", decodeWorkflowFile);
}

Status dispatchWorkflow(const forgejoClient& c, const std::string& workflow,
                        const std::string& ref) {
  forge::ForgejoCall call{"POST", fmt::format("repos/{}/actions/workflows/{}/dispatches", c.repo, workflow),
                          forge::singleKeyObject("ref", ref)};
  call.skipBodyBelow = 400;  // a success is decided by the status alone
  auto resp = c.api().send(call);
  if (!resp) return fail(resp.error());
  return ok();
}

void printWorkflows(std::ostream& out, const std::vector<workflowFile>& files) {
  out << padRight("FILE", 40) << " PATH\n";
  out << std::string(80, '-') << '\n';
  for (const auto& f : files) out << padRight(f.Name, 40) << ' ' << f.Path << '\n';
}

}  // namespace tolva::ci
