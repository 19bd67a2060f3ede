// Reading an issue and its comments from Forgejo.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/http_client.h"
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
Result<issueResponse> getIssue(HttpClient& http, const std::string& host, const std::string& repo,
                               int64_t number, const std::string& token);
// GET repos/<repo>/issues/<number>/comments?limit=50: the first page only.
Result<std::vector<issueComment>> getIssueComments(HttpClient& http, const std::string& host,
                                                   const std::string& repo, int64_t number,
                                                   const std::string& token);

}  // namespace tolva::forge
