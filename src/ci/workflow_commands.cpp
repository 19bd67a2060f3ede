// `ci workflow list` and `ci workflow run`.
#include <ostream>

#include "ci/ci_options.h"
#include "ci/forgejo_client.h"
#include "ci/workflows.h"
#include "shell/forgejo_token.h"
#include "support/repo_name.h"
#include "support/quote.h"

namespace tolva::ci {
namespace {

Result<forgejoClient> makeClient(const WorkflowOptions& opts, World& world) {
  if (Status st = checkRepoName(opts.repo); !st) return fail(st.error());
  auto token = resolveToken(world, opts.host);
  if (!token) return fail(token.error());
  return forgejoClient{opts.host, opts.repo, *token, world.http};
}

}  // namespace

Status runWorkflowList(const WorkflowOptions& opts, World& world) {
  auto client = makeClient(opts, world);
  if (!client) return fail(client.error());
  auto files = listWorkflows(*client);
  if (!files) return failWrap("listing workflows", files.error());
  if (files->empty()) {
    *world.out << "no workflows found\n";
    return ok();
  }
  printWorkflows(*world.out, *files);
  return ok();
}

Status runWorkflowRun(const WorkflowOptions& opts, const std::string& workflowFile, World& world) {
  auto client = makeClient(opts, world);
  if (!client) return fail(client.error());
  if (auto st = dispatchWorkflow(*client, workflowFile, opts.ref); !st) {
    return failWrap("dispatching workflow", st.error());
  }
  *world.out << "Dispatched " << workflowFile << " on ref " << quote(opts.ref) << "\n";
  return ok();
}

}  // namespace tolva::ci
