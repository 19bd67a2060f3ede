// A whole workstation from the real binaries, for the end-to-end tests that
// run inside a private network namespace (see fakes/private_network.h):
// `relay serve` on 18080, `dispatcher run` for owner/name on 18081 and slot
// listeners on 19999 and up, beside a fake Forgejo that answers the
// dispatcher's permission look-ups and records its acknowledgements.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/dispatcher_process.h"
#include "fakes/forgejo_webhooks.h"
#include "fakes/polling.h"
#include "fakes/private_network.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"
#include "fakes/workstation_ports.h"
#include "support/http_client.h"

namespace tolva::app::testing {

using namespace std::chrono_literals;
using tolva::testing::BackgroundChild;
using tolva::testing::ChildOptions;
using tolva::testing::RecordingServer;

inline constexpr const char* kRepo = "owner/name";
using tolva::testing::kDispatcher;
using tolva::testing::kRelay;
using tolva::testing::kWebhookSecret;

// The outer half of a test: runs the inner test of that name in a namespace
// of its own.
inline void runInside(const std::string& innerTest) {
  if (tolva::testing::insidePrivateNetwork()) GTEST_SKIP() << "this is the outer driver";
  if (std::string why = tolva::testing::privateNetworkUnavailable(); !why.empty()) {
    GTEST_SKIP() << why << " to build a private network; not available here";
  }
  auto r = tolva::testing::runInPrivateNetwork(innerTest, 90s);
  if (r.exitCode == 0 && r.out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    const size_t why = r.out.find("Skipped\n");
    GTEST_SKIP() << (why == std::string::npos ? r.out : r.out.substr(why, r.out.find('\n', why + 8) - why));
  }
  EXPECT_EQ(r.exitCode, 0) << "inner run output:\n" << r.out << "\n" << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << "\n" << r.err;
}

inline HttpResponse get(const std::string& url) {
  CurlHttpClient http;
  Result<HttpResponse> r = http.send(HttpRequest{.url = url, .timeout = 5s});
  return r ? *r : HttpResponse{};
}

// The lines of a file, "" when there is none.
inline std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = tolva::testing::readFile(path);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The WAKEUP lines of a log that carry `event` (e.g. "dispatch").
inline std::vector<nlohmann::json> wakeups(const std::string& path, const std::string& event = "") {
  std::vector<nlohmann::json> out;
  for (const std::string& line : linesOf(path)) {
    if (!line.starts_with("WAKEUP ")) continue;
    nlohmann::json m = nlohmann::json::parse(line.substr(7), nullptr, false);
    if (event.empty() || (m.is_object() && m.value("event", "") == event)) out.push_back(m);
  }
  return out;
}

class WorkstationStack {
  // First, so that the directory goes last, after every child has stopped.
  std::string work_;
  tolva::testing::RemoveOnExit cleanup_;

 public:
  explicit WorkstationStack(const std::string& prefix)
      : work_(tolva::testing::makeTempDir(prefix)), cleanup_{work_} {
    for (int n : {1, 2}) std::filesystem::create_directories(slotDir(n));
    forge.fallback({201, "{}"});
    forge.reply("GET", "/api/v1/user", {200, R"({"id":1,"login":"tolva-bot"})"});
  }

  const std::string& work() const { return work_; }
  std::string slotDir(int n) const { return work_ + "/tolva-slot-" + std::to_string(n); }
  std::string slotLog(int n) const { return work_ + "/slot-" + std::to_string(n) + ".log"; }
  std::string stateFile() const { return work_ + "/state.json"; }

  // What `login` may do in `repo`, as Forgejo's collaborator permission route says.
  void permits(const std::string& repo, const std::string& login, const std::string& permission) {
    forge.reply("GET", "/api/v1/repos/" + repo + "/collaborators/" + login + "/permission",
                {200, R"({"permission":")" + permission + R"(","role_name":")" + permission + R"("})"});
  }

  // The relay with registrations open to anyone who reaches it, as an
  // operator who lets every local process register would run it.
  BackgroundChild& startRelay(std::vector<std::string> extra = {"--open-registrations"}) {
    ChildOptions o{.args = {"relay", "serve", "--port", "18080", "--state-file", work_ + "/relay.json"},
                   .env = {{"TOLVA_RELAY_SECRET", kWebhookSecret}}};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    relay = std::make_unique<BackgroundChild>(o);
    EXPECT_TRUE(tolva::testing::waitUntilServing(*relay, tolva::testing::relayReady("0.0.0.0", 18080))) << relay->err();
    return *relay;
  }

  // The listener of slot n (port 19998 + n), registered at the relay with
  // `scope` (e.g. {"--issue", "900"}).
  BackgroundChild& startListener(int n, std::vector<std::string> scope) {
    ChildOptions o{.args = {"agent", "wakeup", "--repo", kRepo, "--relay", kRelay, "--log-file", slotLog(n)},
                   .env = {{"FORGEJO_TOKEN", "slot-token"}},
                   .cwd = slotDir(n)};
    o.args.insert(o.args.end(), scope.begin(), scope.end());
    listeners.push_back(std::make_unique<BackgroundChild>(o));
    EXPECT_TRUE(listeners.back()->waitForErr("wakeup listener ready on :" + std::to_string(19998 + n)))
        << listeners.back()->err();
    return *listeners.back();
  }

  // The dispatcher for owner/name with `slots` slots (tolva-slot-1...).
  BackgroundChild& startDispatcher(int slots, std::vector<std::string> extra = {}) {
    tolva::testing::DispatcherFlags flags{.repo = kRepo,
                                          .relay = kRelay,
                                          .forgejoUrl = forge.baseUrl(),
                                          .token = "dispatcher-token",
                                          .port = 18081,
                                          .stateFile = stateFile(),
                                          .extra = std::move(extra)};
    for (int n = 1; n <= slots; ++n) {
      flags.slots.push_back("tolva-slot-" + std::to_string(n) + "=http://127.0.0.1:" + std::to_string(19998 + n));
    }
    ChildOptions o = tolva::testing::dispatcherRun(flags);
    o.cwd = work_;
    dispatcher = std::make_unique<BackgroundChild>(o);
    EXPECT_TRUE(tolva::testing::waitUntilServing(*dispatcher, 18081)) << dispatcher->err();
    return *dispatcher;
  }

  // The URL the dispatcher registered at the relay for its deliveries.
  std::string dispatcherWakeupUrl() const {
    nlohmann::json regs = nlohmann::json::parse(get(kRelay + "/registrations").body, nullptr, false);
    if (!regs.is_array()) return "";
    for (const auto& r : regs) {
      const std::string url = r.value("url", "");
      if (url.ends_with(":18081/wakeup")) return url;
    }
    return "";
  }

  // The relay's counts for the target `url`: deliveries and failed attempts.
  int64_t attemptsAt(const std::string& url) const {
    nlohmann::json regs = nlohmann::json::parse(get(kRelay + "/registrations").body, nullptr, false);
    int64_t n = 0;
    if (!regs.is_array()) return n;
    for (const auto& r : regs) {
      if (r.value("url", "") == url) n = std::max(n, r.value("delivered", int64_t{0}) + r.value("failed", int64_t{0}));
    }
    return n;
  }

  // A signed webhook to the relay, as Forgejo sends it.
  HttpResponse deliver(const tolva::testing::ForgejoDelivery& d, const std::string& deliveryId) {
    CurlHttpClient http;
    auto sent = tolva::testing::sendDelivery(http, kRelay + "/forgejo", d, kWebhookSecret, deliveryId);
    return sent ? *sent : HttpResponse{};
  }

  // The acknowledgements and other comments posted on `repo`#issue.
  size_t commentsOn(const std::string& repo, int64_t issue) const {
    return forge.requestsTo("POST", "/api/v1/repos/" + repo + "/issues/" + std::to_string(issue) + "/comments")
        .size();
  }
  // Every request the dispatcher made to Forgejo about `repo`.
  std::vector<std::string> forgeRequestsAbout(const std::string& repo) const {
    std::vector<std::string> out;
    for (const auto& r : forge.requests()) {
      if (r.path.find("/repos/" + repo + "/") != std::string::npos) out.push_back(r.method + " " + r.target);
    }
    return out;
  }

  // A tolva command run in slot n's worktree (agent done, agent opened-pr).
  tolva::testing::ChildResult inSlot(int n, std::vector<std::string> args) {
    args.push_back("--dispatcher-url");
    args.push_back(kDispatcher);
    return tolva::testing::runChild(ChildOptions{.args = std::move(args), .cwd = slotDir(n)});
  }

  RecordingServer forge;
  std::unique_ptr<BackgroundChild> relay;
  std::vector<std::unique_ptr<BackgroundChild>> listeners;
  std::unique_ptr<BackgroundChild> dispatcher;
};

}  // namespace tolva::app::testing
