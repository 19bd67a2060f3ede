#include "fakes/dispatcher_process.h"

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

std::string dispatcherListeningLine(int port) { return dispatcherReady(port).line; }

bool waitUntilServing(const BackgroundChild& child, int port, const std::function<bool()>& healthy) {
  ServiceReady ready = dispatcherReady(port);
  ready.healthy = healthy;
  return waitUntilServing(child, ready);
}

std::unique_ptr<BackgroundChild> startDispatcher(const ChildOptions& options, int port,
                                                 const std::function<bool()>& healthy) {
  ServiceReady ready = dispatcherReady(port);
  ready.healthy = healthy;
  return startService(options, ready);
}

void DispatcherProcessTest::SetUp() {
  dir_ = makeTempDir();
  port_ = freePort();
}

void DispatcherProcessTest::TearDown() {
  if (!dir_.empty()) RemoveOnExit removed{dir_};
}

DispatcherFlags DispatcherProcessTest::flags(std::vector<std::string> slots, std::vector<std::string> extra) const {
  return DispatcherFlags{.relay = relay_.baseUrl(),
                         .forgejoUrl = forgejo_.baseUrl(),
                         .port = port_,
                         .stateFile = dir_ + "/state.json",
                         .slots = std::move(slots),
                         .extra = std::move(extra),
                         .home = dir_};
}

}  // namespace tolva::testing
