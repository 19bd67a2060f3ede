// Options of the everyday forge commands and their run functions.
#pragma once

#include <string>
#include <vector>

#include "cli/world.h"
#include "support/error.h"

namespace tolva::forge {

struct CommentOptions {
  std::string host;
  std::string repo;
  std::string body;
  bool readStdin = false;
  std::vector<std::string> args;  // [repo] <issue>, already checked for count
};

struct IssueViewOptions {
  std::string host;
  std::string repo;
  bool comments = false;
  bool json = false;
  std::vector<std::string> args;  // [repo] <issue>, already checked for count
};

Status runComment(const CommentOptions& opts, World& world);
Status runIssueView(const IssueViewOptions& opts, World& world);

}  // namespace tolva::forge
