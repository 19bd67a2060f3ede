// Placeholder until this command's behaviour lands.
#include "ci/ci_options.h"
namespace tolva::ci {
Status runWorkflowList(const WorkflowOptions&, World&) { return fail("ci workflow list: not implemented yet"); }
Status runWorkflowRun(const WorkflowOptions&, const std::string&, World&) {
  return fail("ci workflow run: not implemented yet");
}
}  // namespace tolva::ci
