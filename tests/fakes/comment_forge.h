// A fake Forgejo that keeps the comments of one repository: it lists them as
// GET /api/v1/repos/{repo}/issues/comments does (`since` compares the time of
// the last change, whole seconds; ordered by creation, then id; paged only
// when `page` is given), answers GET .../issues/{n} and GET /api/v1/user, and
// takes the dispatcher's acknowledgements (POST .../issues/{n}/comments),
// which become comments of the listing too, as on the real forge. Each
// comment can also be sent as a signed webhook delivery.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/forgejo_webhooks.h"
#include "fakes/recording_server.h"
#include "support/http_client.h"
#include "support/time_point.h"

namespace tolva::testing {

class CommentForge {
 public:
  struct Comment {
    int64_t id = 0;
    int64_t issue = 0;
    std::string user;
    std::string body;
    TimePoint created;  // whole seconds
  };

  // The token's login is `botLogin`.
  explicit CommentForge(std::string repo, std::string botLogin = "tolva-bot");

  std::string baseUrl() const { return server_.baseUrl(); }

  // A comment made now on issue `issue`; returns it.
  Comment comment(int64_t issue, const std::string& user, const std::string& body);
  // The webhook delivery Forgejo sends for it.
  ForgejoDelivery delivery(const Comment& c) const;

  // The acknowledgements posted, in order.
  std::vector<Comment> acks() const;
  // How many listing requests were answered.
  size_t listings() const;

 private:
  ServerResponse list(const RecordedRequest& r);
  ServerResponse issue(const RecordedRequest& r);
  ServerResponse post(const RecordedRequest& r);

  const std::string repo_;
  const std::string bot_;
  mutable std::mutex mu_;
  int64_t nextId_ = 7001;
  std::vector<Comment> comments_;
  std::vector<Comment> acks_;
  size_t listings_ = 0;
  RecordingServer server_;
};

}  // namespace tolva::testing
