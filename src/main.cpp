// Entry point: builds the command tree family by family, in a fixed order, and
// runs it over the process arguments.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "agent/agent_commands.h"
#include "ci/ci_commands.h"
#include "dispatcher/dispatcher_commands.h"
#include "forge/forge_commands.h"
#include "shell/command.h"
#include "shell/world.h"
#include "support/http_client.h"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket fails with EPIPE like any other failed
  // write, instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  tolva::initHttpClientGlobals();
  tolva::World& world = tolva::realWorld();

  auto root = tolva::makeRootCommand();
  tolva::agent::attachAgentCommands(*root, world);
  tolva::ci::attachCiLogsCommands(*root, world);
  tolva::ci::attachWorkflowCommands(*root, world);
  tolva::forge::attachCommentCommand(*root, world);
  tolva::dispatcher::attachDispatcherCommands(*root, world);
  tolva::forge::attachIssueCommands(*root, world);

  std::vector<std::string> args(argv + 1, argv + argc);
  int status = tolva::executeRoot(*root, std::move(args), std::cout, std::cerr);
  std::cout.flush();
  return status;
}
