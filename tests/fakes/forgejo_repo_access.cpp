/*
 * Answers repository reads by the token in the Authorization header. One way registers a handler
 * per repository on a recording server and decides from a list of readers; the other is a plain
 * function that takes whatever token is sent. Both write the same repository JSON.
 */
#include "fakes/forgejo_repo_access.h"

#include <set>

#include "support/json_writer.h"
#include "support/repo_name.h"

namespace tolva::testing {

namespace {

std::string repositoryJson(const std::string& repo, bool pull) {
  JsonWriter w;
  w.beginObject().key("id").integer(3).key("full_name").string(repo).key("private").boolean(true);
  w.key("permissions").beginObject().key("admin").boolean(false).key("push").boolean(false).key("pull").boolean(pull)
      .endObject();
  w.endObject();
  return w.take();
}

}  // namespace

std::optional<ServerResponse> answerRepositoryRead(ServerRequest& req) {
  static constexpr std::string_view kPrefix = "/api/v1/repos/";
  const std::string& path = req.path();
  // nullopt hands other methods, other paths and invalid names back to the caller.
  if (req.method() != "GET" || !path.starts_with(kPrefix)) return std::nullopt;
  const std::string repo = path.substr(kPrefix.size());
  if (!isValidRepoName(repo)) return std::nullopt;
  if (!req.header("Authorization").starts_with("token ")) {
    return ServerResponse::error(401, "token is required");
  }
  return ServerResponse{200, {{"Content-Type", "application/json"}}, repositoryJson(repo, true)};
}

void serveRepositories(RecordingServer& forge, const std::vector<RepoReader>& readers) {
  // The set gives one handler per repository even when several tokens read it.
  std::set<std::string> repos;
  for (const RepoReader& r : readers) repos.insert(r.repo);
  for (const std::string& repo : repos) {
    // Captured by value, since the handler runs after the arguments may be gone.
    forge.handle("GET", "/api/v1/repos/" + repo, [readers, repo](const RecordedRequest& req) {
      const std::string auth = req.header("Authorization");
      const std::string token = auth.starts_with("token ") ? auth.substr(6) : std::string();
      bool known = false;
      // With readers (a, o/x) and (b, o/y), token a asking for o/y is known but has no entry
      // there: 404. Token c is in no entry: 401.
      for (const RepoReader& r : readers) {
        if (r.token != token) continue;
        known = true;
        if (r.repo != repo) continue;
        return ServerResponse{200, {{"Content-Type", "application/json"}}, repositoryJson(repo, r.pull)};
      }
      if (!known) return ServerResponse::error(401, "user does not exist [uid: 0, name: ]");
      return ServerResponse::error(404, "404 page not found");
    });
  }
}

}  // namespace tolva::testing
