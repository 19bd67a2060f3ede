// Placeholder until this command's behaviour lands.
#include "dispatcher/dispatcher_options.h"
namespace tolva::dispatcher {
Status runBroadcast(const BroadcastOptions&, World&) { return fail("dispatcher broadcast: not implemented yet"); }
}  // namespace tolva::dispatcher
