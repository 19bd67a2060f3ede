// Entry point: builds the command tree family by family, in a fixed order, and
// runs it over the process arguments.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_families.h"
#include "cli/command.h"
#include "cli/world.h"
#include "support/http_client.h"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket fails with EPIPE like any other failed
  // write, instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  tolva::initHttpClientGlobals();
  tolva::World& world = tolva::realWorld();

  auto root = tolva::makeRootCommand();
  tolva::attachAllCommands(*root, world);

  std::vector<std::string> args(argv + 1, argv + argc);
  int status = tolva::executeRoot(*root, std::move(args), std::cout, std::cerr);
  std::cout.flush();
  return status;
}
