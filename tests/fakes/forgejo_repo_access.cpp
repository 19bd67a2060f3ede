#include "fakes/forgejo_repo_access.h"

#include <set>

#include "support/json_writer.h"

namespace tolva::testing {

void serveRepositories(RecordingServer& forge, const std::vector<RepoReader>& readers) {
  std::set<std::string> repos;
  for (const RepoReader& r : readers) repos.insert(r.repo);
  for (const std::string& repo : repos) {
    forge.handle("GET", "/api/v1/repos/" + repo, [readers, repo](const RecordedRequest& req) {
      const std::string auth = req.header("Authorization");
      const std::string token = auth.starts_with("token ") ? auth.substr(6) : std::string();
      bool known = false;
      for (const RepoReader& r : readers) {
        if (r.token != token) continue;
        known = true;
        if (r.repo != repo) continue;
        JsonWriter w;
        w.beginObject().key("id").integer(3).key("full_name").string(repo).key("private").boolean(true);
        w.key("permissions").beginObject().key("admin").boolean(false).key("push").boolean(false)
            .key("pull").boolean(r.pull).endObject();
        w.endObject();
        return ServerResponse{200, {{"Content-Type", "application/json"}}, w.take()};
      }
      if (!known) return ServerResponse::error(401, "user does not exist [uid: 0, name: ]");
      return ServerResponse::error(404, "404 page not found");
    });
  }
}

}  // namespace tolva::testing
