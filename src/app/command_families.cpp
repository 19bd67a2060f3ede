/*
 * Builds the command tree by passing the same root and world to each family in turn. The forge
 * family takes two calls, so its comment and issue commands keep separate places in the order.
 */
#include "app/command_families.h"

#include "agent/agent_commands.h"
#include "ci/ci_commands.h"
#include "dispatcher/dispatcher_commands.h"
#include "doctor/doctor_commands.h"
#include "forge/forge_commands.h"
#include "relay/relay_commands.h"

namespace tolva {

void attachAllCommands(CLI::App& root, World& world) {
  agent::attachAgentCommands(root, world);
  ci::attachCiCommands(root, world);
  forge::attachCommentCommand(root, world);
  dispatcher::attachDispatcherCommands(root, world);
  doctor::attachDoctorCommand(root, world);
  forge::attachIssueCommands(root, world);
  relay::attachRelayCommands(root, world);
}

}  // namespace tolva
