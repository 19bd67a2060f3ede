// `ci workflow list` and `ci workflow run`.
#include <ostream>

#include "ci/ci_options.h"
#include "ci/ci_repo.h"
#include "ci/workflows.h"
#include "clients/forge_address.h"
#include "clients/forgejo_token.h"
#include "support/quote.h"
#include "support/repo_name.h"

namespace tolva::ci {
namespace {

// The client, and where its token came from (for the hint on a TLS failure).
struct Client {
  CiRepo forge;
  ResolvedToken token;
  std::string host;

  Status hinted(Error e) const { return fail(withInsecureLoginHint(std::move(e), token, host)); }
};

Result<Client> makeClient(const std::string& host, const std::string& repo, World& world) {
  if (Status st = checkHostFlag(host); !st) return fail(st.error());
  if (Status st = checkRepoName(repo); !st) return fail(st.error());
  auto token = resolveTokenWithSource(world, host);
  if (!token) return fail(token.error());
  return Client{CiRepo::onHost(host, repo, token->token, world.http), *token, host};
}

}  // namespace

Status runWorkflowList(const WorkflowListOptions& opts, World& world) {
  auto client = makeClient(opts.host, opts.repo, world);
  if (!client) return fail(client.error());
  auto files = listWorkflows(client->forge);
  if (!files) return client->hinted(Error::wrap("listing workflows", files.error()));
  if (files->empty()) {
    *world.out << "no workflows found\n";
    return ok();
  }
  printWorkflows(*world.out, *files);
  return ok();
}

Status runWorkflowRun(const WorkflowRunOptions& opts, World& world) {
  const std::string& workflow = opts.args.at(0);
  // The name goes into the URL path: refuse anything but a plain file name.
  if (Status st = checkWorkflowName(workflow); !st) return st;
  auto inputs = parseWorkflowInputs(opts.inputs);
  if (!inputs) return fail(inputs.error());
  auto client = makeClient(opts.host, opts.repo, world);
  if (!client) return fail(client.error());
  if (auto st = dispatchWorkflow(client->forge, workflow, opts.ref, *inputs); !st) {
    return client->hinted(Error::wrap("dispatching workflow", st.error()));
  }
  *world.out << "Dispatched " << workflow << " on ref " << quote(opts.ref) << "\n";
  return ok();
}

}  // namespace tolva::ci
