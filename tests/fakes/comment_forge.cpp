#include "fakes/comment_forge.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

namespace tolva::testing {
namespace {

using nlohmann::json;

// Issues (and pull requests) 1 to this number are served.
constexpr int64_t kIssues = 40;

std::string queryValue(const std::string& target, const std::string& key) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(at, end - at);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    at = end + 1;
  }
  return "";
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

int64_t number(const std::string& s, int64_t otherwise) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : otherwise;
}

}  // namespace

CommentForge::CommentForge(std::string repo, std::string botLogin) : repo_(std::move(repo)), bot_(std::move(botLogin)) {
  const std::string api = "/api/v1/repos/" + repo_ + "/issues";
  server_.handle("GET", api + "/comments", [this](const RecordedRequest& r) { return list(r); });
  for (int64_t n = 1; n <= kIssues; ++n) {
    server_.handle("GET", api + "/" + std::to_string(n), [this](const RecordedRequest& r) { return issue(r); });
    server_.handle("POST", api + "/" + std::to_string(n) + "/comments",
                   [this](const RecordedRequest& r) { return post(r); });
  }
  server_.reply("GET", "/api/v1/user", CannedReply{200, json{{"id", 1}, {"login", bot_}}.dump()});
  server_.fallback(CannedReply{404, "{\"message\":\"not found\"}"});
}

CommentForge::Comment CommentForge::comment(int64_t issue, const std::string& user, const std::string& body) {
  std::lock_guard lock(mu_);
  Comment c{nextId_++, issue, user, body, TimePoint(TimePoint::now().unixSeconds(), 0, 0)};
  comments_.push_back(c);
  return c;
}

ForgejoDelivery CommentForge::delivery(const Comment& c) const {
  ForgejoDelivery d = commentCreated(repo_, c.issue, "Issue " + std::to_string(c.issue), c.user, c.body);
  json p = json::parse(d.body);
  p["comment"]["id"] = c.id;
  d.body = p.dump(2);
  return d;
}

std::vector<CommentForge::Comment> CommentForge::acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

size_t CommentForge::listings() const {
  std::lock_guard lock(mu_);
  return listings_;
}

ServerResponse CommentForge::list(const RecordedRequest& r) {
  Result<TimePoint> since = TimePoint::parseRfc3339(unescape(queryValue(r.target, "since")));
  if (!since) return ServerResponse{422, {}, "{\"message\":\"bad since\"}"};
  const int64_t page = number(queryValue(r.target, "page"), 0);
  const int64_t limit = std::min<int64_t>(number(queryValue(r.target, "limit"), 30), 50);
  std::vector<Comment> match;
  {
    std::lock_guard lock(mu_);
    ++listings_;
    for (const Comment& c : comments_) {
      if (c.created.unixSeconds() >= since->unixSeconds()) match.push_back(c);
    }
  }
  std::stable_sort(match.begin(), match.end(), [](const Comment& a, const Comment& b) {
    return a.created.unixSeconds() != b.created.unixSeconds() ? a.created.unixSeconds() < b.created.unixSeconds()
                                                              : a.id < b.id;
  });
  size_t from = 0, to = match.size();
  if (page > 0) {
    from = std::min(match.size(), static_cast<size_t>((page - 1) * limit));
    to = std::min(match.size(), from + static_cast<size_t>(limit));
  }
  json out = json::array();
  for (size_t i = from; i < to; ++i) {
    const Comment& c = match[i];
    const std::string page = "https://forge.example/" + repo_ + "/issues/" + std::to_string(c.issue);
    out.push_back({{"id", c.id},
                   {"html_url", page + "#issuecomment-" + std::to_string(c.id)},
                   {"pull_request_url", ""},
                   {"issue_url", page},
                   {"user", {{"id", 7}, {"login", c.user}}},
                   {"body", c.body},
                   {"created_at", c.created.rfc3339()},
                   {"updated_at", c.created.rfc3339()}});
  }
  ServerResponse reply = ServerResponse::json(out.dump());
  reply.headers.push_back({"X-Total-Count", std::to_string(match.size())});
  return reply;
}

ServerResponse CommentForge::issue(const RecordedRequest& r) {
  const int64_t n = number(r.path.substr(r.path.rfind('/') + 1), 0);
  return ServerResponse::json(json{{"number", n},
                                   {"title", "Issue " + std::to_string(n)},
                                   {"state", "open"},
                                   {"closed_at", nullptr},
                                   {"pull_request", nullptr}}
                                  .dump());
}

ServerResponse CommentForge::post(const RecordedRequest& r) {
  const std::string tail = r.path.substr(0, r.path.size() - std::string("/comments").size());
  const int64_t n = number(tail.substr(tail.rfind('/') + 1), 0);
  json body = json::parse(r.body, nullptr, false);
  const std::string text = body.is_object() ? body.value("body", "") : "";
  std::lock_guard lock(mu_);
  Comment c{nextId_++, n, bot_, text, TimePoint(TimePoint::now().unixSeconds(), 0, 0)};
  comments_.push_back(c);
  acks_.push_back(c);
  return ServerResponse{201, {{"Content-Type", "application/json"}}, json{{"id", c.id}}.dump()};
}

}  // namespace tolva::testing
