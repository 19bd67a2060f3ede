// Reading an issue and its comments from Forgejo, and posting a comment.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "clients/forgejo_client.h"
#include "support/error.h"
#include "support/time_point.h"

namespace tolva::forge {

struct IssueUser {
  std::string login;
};

struct IssueResponse {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  IssueUser user;
  TimePoint createdAt;
  std::string htmlUrl;
};

struct IssueComment {
  int64_t id = 0;
  std::string body;
  IssueUser user;
  TimePoint createdAt;
};

// Decoding under the reading rules (null reads as the empty record or list).
Result<IssueResponse> decodeIssue(const nlohmann::json& doc);
Result<std::vector<IssueComment>> decodeIssueComments(const nlohmann::json& doc);

// POST repos/<repo>/issues/<issue>/comments with {"body": text}; the new
// comment's id.
Result<int64_t> postComment(const ForgejoClient& api, const std::string& repo, int64_t issue,
                            const std::string& text);

// GET repos/<repo>/issues/<number>.
Result<IssueResponse> getIssue(const ForgejoClient& api, const std::string& repo, int64_t number);
// GET repos/<repo>/issues/<number>/comments: every comment, in the server's
// order (Forgejo's per-issue listing takes no paging).
Result<std::vector<IssueComment>> getIssueComments(const ForgejoClient& api, const std::string& repo,
                                                   int64_t number);

}  // namespace tolva::forge
