#include "fakes/dispatcher_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/http_client.h"

namespace tolva::testing {

ChildOptions dispatcherRun(const DispatcherFlags& f) {
  ChildOptions o;
  o.args = {"dispatcher", "run", "--repo", f.repo, "--relay", f.relay, "--forgejo-url", f.forgejoUrl,
            "--forgejo-token", f.token, "--port", std::to_string(f.port), "--state-file", f.stateFile};
  for (const std::string& s : f.slots) {
    o.args.push_back("--slot");
    o.args.push_back(s);
  }
  o.args.insert(o.args.end(), f.extra.begin(), f.extra.end());
  o.unsetEnv = {"FORGEJO_TOKEN"};
  if (!f.home.empty()) o.env["HOME"] = f.home;
  return o;
}

std::string dispatcherListeningLine(int port) { return "dispatcher: listening on :" + std::to_string(port); }

bool waitUntilServing(const BackgroundChild& child, int port, const std::function<bool()>& healthy) {
  if (!child.waitForErr(dispatcherListeningLine(port))) return false;
  CurlHttpClient http;
  auto answers = [&] {
    if (healthy) return healthy();
    HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz", {}, "",
                    std::chrono::milliseconds(1000)};
    Result<HttpResponse> r = http.send(req);
    return r && r->status == 200;
  };
  for (int i = 0; i < 200; ++i) {
    if (answers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::unique_ptr<BackgroundChild> startDispatcher(const ChildOptions& options, int port,
                                                 const std::function<bool()>& healthy) {
  auto child = std::make_unique<BackgroundChild>(options);
  EXPECT_TRUE(waitUntilServing(*child, port, healthy)) << "dispatcher did not serve: " << child->err();
  return child;
}

}  // namespace tolva::testing
