// Reading an issue and its comments from Forgejo.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forgejo_request.h"
#include "support/error.h"
#include "support/time_point.h"

namespace tolva::forge {

struct issueUser {
  std::string Login;
};

struct issueResponse {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  issueUser User;
  TimePoint CreatedAt;
  std::string HTMLURL;
};

struct issueComment {
  int64_t ID = 0;
  std::string Body;
  issueUser User;
  TimePoint CreatedAt;
};

// Decoding under the reading rules (null reads as the empty record or list).
Result<issueResponse> decodeIssue(const nlohmann::json& doc);
Result<std::vector<issueComment>> decodeIssueComments(const nlohmann::json& doc);

// GET repos/<repo>/issues/<number>.
Result<issueResponse> getIssue(const ForgejoApi& api, const std::string& repo, int64_t number);
// GET repos/<repo>/issues/<number>/comments?limit=50: the first page only.
Result<std::vector<issueComment>> getIssueComments(const ForgejoApi& api, const std::string& repo,
                                                   int64_t number);

}  // namespace tolva::forge
