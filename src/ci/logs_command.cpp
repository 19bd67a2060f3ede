// Placeholder until this command's behaviour lands.
#include "ci/ci_options.h"
namespace tolva::ci {
Status runLogs(const LogsOptions&, World&) { return fail("ci logs: not implemented yet"); }
}  // namespace tolva::ci
