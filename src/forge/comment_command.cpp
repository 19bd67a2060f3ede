// Placeholder until this command's behaviour lands.
#include "forge/forge_options.h"
namespace tolva::forge {
Status runComment(const CommentOptions&, const std::vector<std::string>&, World&) {
  return fail("comment: not implemented yet");
}
}  // namespace tolva::forge
