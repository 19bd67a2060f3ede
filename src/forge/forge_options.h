// Options of the everyday forge commands and their run functions.
#pragma once

#include <string>
#include <vector>

#include "shell/world.h"
#include "support/error.h"

namespace tolva::forge {

struct CommentOptions {
  std::string host;
  std::string repo;
  std::string body;
  bool readStdin = false;
};

struct IssueViewOptions {
  std::string host;
  std::string repo;
  bool comments = false;
};

// args: [repo] <issue>, already checked for count.
Status runComment(const CommentOptions& opts, const std::vector<std::string>& args, World& world);
Status runIssueView(const IssueViewOptions& opts, const std::vector<std::string>& args,
                    World& world);

}  // namespace tolva::forge
