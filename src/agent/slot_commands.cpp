// Placeholder until this command's behaviour lands.
#include "agent/agent_options.h"
namespace tolva::agent {
Status runRegister(const RelayFlags&, World&) { return fail("agent register: not implemented yet"); }
Status runDeregister(const RelayFlags&, World&) { return fail("agent deregister: not implemented yet"); }
Status runDone(const SlotReportOptions&, World&) { return fail("agent done: not implemented yet"); }
Status runOpenedPR(const SlotReportOptions&, const std::string&, World&) {
  return fail("agent opened-pr: not implemented yet");
}
}  // namespace tolva::agent
