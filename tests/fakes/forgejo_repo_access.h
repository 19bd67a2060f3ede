// Forgejo's answer to GET /api/v1/repos/{owner}/{name} on a RecordingServer,
// with its token check: a token that may read the repository gets 200 and
// the repository with its "permissions"; a token Forgejo does not know gets
// 401; a known token that may not see the repository gets 404, as Forgejo
// hides what a user cannot read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fakes/recording_server.h"

namespace tolva::testing {

struct RepoReader {
  std::string token;
  std::string repo;   // owner/name
  bool pull = true;   // false: the reply's permissions deny reading
};

void serveRepositories(RecordingServer& forge, const std::vector<RepoReader>& readers);

// For a server of its own (the demo's simulator): the answer to GET
// /api/v1/repos/{owner}/{name} for a forge where every token may read every
// repository (401 without a token), or nothing for any other request.
std::optional<ServerResponse> answerRepositoryRead(ServerRequest& req);

}  // namespace tolva::testing
