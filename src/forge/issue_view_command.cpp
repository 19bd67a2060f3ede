// Placeholder until this command's behaviour lands.
#include "forge/forge_options.h"
namespace tolva::forge {
Status runIssueView(const IssueViewOptions&, const std::vector<std::string>&, World&) {
  return fail("issue view: not implemented yet");
}
}  // namespace tolva::forge
