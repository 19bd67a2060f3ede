// Placeholder until this command's behaviour lands.
#include "dispatcher/dispatcher_options.h"
namespace tolva::dispatcher {
Status runDispatcher(const RunOptions&, World&) { return fail("dispatcher run: not implemented yet"); }
}  // namespace tolva::dispatcher
