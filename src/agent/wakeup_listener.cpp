// Placeholder until this command's behaviour lands.
#include "agent/agent_options.h"
namespace tolva::agent {
Status runWakeup(const WakeupOptions&, World&) { return fail("agent wakeup: not implemented yet"); }
}  // namespace tolva::agent
