// Placeholder until this command's behaviour lands.
#include "agent/agent_options.h"
namespace tolva::agent {
Status runSlotInfo(World&) { return fail("agent slot-info: not implemented yet"); }
}  // namespace tolva::agent
