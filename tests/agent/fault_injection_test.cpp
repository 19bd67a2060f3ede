// `tolva agent wakeup` and the agent's one-shot commands as processes under
// injected faults: a relay that refuses or hangs, and a low limit on open
// descriptors. Everything is on loopback: the listener is given its wakeup
// URL (--url), and the fake relay only records requests, never calling it.
//
// Expected outcomes:
//   fault                                  outcome
//   -------------------------------------  -------------------------------------------------
//   relay refusing or hanging              the table of tests/fakes/relay_faults.h, with
//                                          "warning: deregister failed: ..." at teardown
//   RLIMIT_NOFILE = 32 (listener)          /healthz and /wakeup are served; more clients
//                                          than descriptors are refused or wait, and once
//                                          they leave the listener serves again; SIGTERM
//                                          still deregisters
//   RLIMIT_NOFILE = 16 (one-shot commands) register, deregister, done: each succeeds
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fakes/signed_post.h"
#include "fakes/recording_server.h"
#include "fakes/relay_faults.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"

namespace tolva::agent {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

// Runs `opts` under `prlimit --nofile=N:N`.
ChildOptions withDescriptorLimit(ChildOptions opts, int limit) {
  std::vector<std::string> args = {"--nofile=" + std::to_string(limit) + ":" + std::to_string(limit),
                                   opts.program};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  opts.args = std::move(args);
  opts.program = "prlimit";
  return opts;
}

bool havePrlimit() { return std::system("prlimit --nofile=64:64 true >/dev/null 2>&1") == 0; }

class AgentFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tolva::testing::makeTempDir();
    cleanup_.path = dir_;
    port_ = tolva::testing::freePort();
    relay_.reply("POST", "/register", CannedReply{201, ""});
    relay_.reply("DELETE", "/register", CannedReply{200, ""});
  }

  ChildOptions wakeupOptions() const {
    ChildOptions o;
    o.args = {"agent", "wakeup", "--all", "--repo", "owner/name", "--relay", relay_.baseUrl(),
              "--port", std::to_string(port_), "--slot", "slot-1", "--log-file", dir_ + "/wakeup.log",
              "--url", url("/wakeup")};
    o.cwd = dir_;
    return o;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  Result<HttpResponse> send(const std::string& method, const std::string& path, const std::string& body = "") {
    CurlHttpClient client;
    HttpRequest req{method, url(path), {}, body, 3000ms};
    if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    if (method == "POST") tolva::testing::sign(req);
    return client.send(req);
  }

  bool healthy() {
    auto r = send("GET", "/healthz");
    return r && r->status == 200;
  }

  // Starts the listener and waits until /healthz answers.
  std::unique_ptr<BackgroundChild> start(const ChildOptions& o) {
    auto child = std::make_unique<BackgroundChild>(o);
    EXPECT_TRUE(child->waitForErr("wakeup listener ready on :" + std::to_string(port_))) << child->err();
    for (int i = 0; i < 200 && !healthy(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(healthy()) << child->err();
    return child;
  }

  std::string dir_;
  tolva::testing::RemoveOnExit cleanup_;
  int port_ = 0;
  RecordingServer relay_;
};

// ---- the relay refusing or hanging, at start and at teardown ----

class AgentRelayFaults : public AgentFaults, public ::testing::WithParamInterface<tolva::testing::RelayFault> {};

TEST_P(AgentRelayFaults, EndsOrGoesOnAsTheTableSays) {
  tolva::testing::RelayFaultTarget target{
      .options = tolva::testing::withRelayFlag(wakeupOptions()),
      .readyText = "wakeup listener ready on :" + std::to_string(port_),
      .healthy = [this] { return healthy(); },
      .deregisterFailedText = "warning: deregister failed: ",
      .deregisteredText = "\nderegistered\n",
  };
  GetParam().check(target);
}

INSTANTIATE_TEST_SUITE_P(Relay, AgentRelayFaults, ::testing::ValuesIn(tolva::testing::relayFaults()),
                         [](const auto& info) { return info.param.name; });

// ---- descriptor limits ----

// A plain TCP connection to the listener, held open until destroyed.
struct IdleClient {
  explicit IdleClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Sends nothing: a client that connected and stalls.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~IdleClient() {
    if (fd >= 0) ::close(fd);
  }
  IdleClient(const IdleClient&) = delete;
  IdleClient& operator=(const IdleClient&) = delete;
  int fd = -1;
};

TEST_F(AgentFaults, ListenerServesUnderALowDescriptorLimit) {
  if (!havePrlimit()) GTEST_SKIP() << "needs prlimit (util-linux) to lower RLIMIT_NOFILE";
  auto child = start(withDescriptorLimit(wakeupOptions(), 32));

  const std::string dispatch = "{\"event\":\"dispatch\",\"issue\":5,\"repo\":\"owner/name\"}";
  auto posted = send("POST", "/wakeup", dispatch);
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->status, 200);
  for (int i = 0; i < 100 && tolva::testing::readFile(dir_ + "/wakeup.log").empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tolva::testing::readFile(dir_ + "/wakeup.log"), "WAKEUP " + dispatch + "\n");

  {
    // More stalled clients than the listener has descriptors.
    std::vector<std::unique_ptr<IdleClient>> idle;
    for (int i = 0; i < 48; ++i) idle.push_back(std::make_unique<IdleClient>(port_));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(child->running()) << child->err();
  }
  // Once they have gone, the listener serves again.
  bool back = false;
  for (int i = 0; i < 100 && !(back = healthy()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(back) << child->err();
  auto again = send("POST", "/wakeup", dispatch);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, 200);

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(15s), 0) << child->err();
  EXPECT_NE(child->err().find("deregistered\n"), std::string::npos) << child->err();
}

TEST_F(AgentFaults, OneShotCommandsWorkUnderALowDescriptorLimit) {
  if (!havePrlimit()) GTEST_SKIP() << "needs prlimit (util-linux) to lower RLIMIT_NOFILE";
  RecordingServer dispatcher;
  dispatcher.fallback(CannedReply{200, ""});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    RecordingServer* server;
    const char* method;
    const char* path;
  };
  const std::string wakeupUrl = "http://127.0.0.1:1/wakeup";
  const Case cases[] = {
      {"agent register",
       {"agent", "register", "--issue", "5", "--repo", "owner/name", "--relay", relay_.baseUrl(), "--url", wakeupUrl},
       &relay_, "POST", "/register"},
      {"agent deregister",
       {"agent", "deregister", "--issue", "5", "--repo", "owner/name", "--relay", relay_.baseUrl(), "--url", wakeupUrl},
       &relay_, "DELETE", "/register"},
      {"agent done", {"agent", "done", "--slot", "slot-1", "--dispatcher-url", dispatcher.baseUrl()},
       &dispatcher, "POST", "/slot/free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions o;
    o.args = c.args;
    o.cwd = dir_;
    size_t before = c.server->requestsTo(c.method, c.path).size();
    auto r = tolva::testing::runChild(withDescriptorLimit(o, 16), 20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(c.server->requestsTo(c.method, c.path).size(), before + 1);
  }
}

// ---- a full disk under the log file ----

// The listener runs inside a private mount namespace (unshare -rm) whose log
// directory is a 64 KiB tmpfs with one page left free. The fifth line fills
// the page and is cut short; once space is freed again, the next line starts
// on a line of its own, and standard error tells of the failure and of the
// recovery. Every message answered 200 is in /pending all the same.
TEST_F(AgentFaults, AFullDiskIsWarnedAndTheNextLineStartsOnItsOwn) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs `unshare -rm` (unprivileged user and mount namespaces) to mount a private "
                    "tmpfs; not available here";
  }
  const std::string logDir = dir_ + "/logs";
  std::filesystem::create_directories(logDir);
  const std::string logPath = logDir + "/wakeup.log";
  ChildOptions o = wakeupOptions();
  for (std::size_t i = 0; i + 1 < o.args.size(); ++i) {
    if (o.args[i] == "--log-file") o.args[i + 1] = logPath;
  }
  o.env["D"] = logDir;
  const std::string script =
      "set -e; mount -t tmpfs -o size=64k tmpfs \"$D\"; "
      "dd if=/dev/zero of=\"$D/filler\" bs=4096 count=15 2>/dev/null; exec \"$@\"";
  std::vector<std::string> args = {"-rm", "sh", "-c", script, "sh", o.program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.args = args;
  o.program = "unshare";
  auto child = start(o);
  // The tmpfs is visible only inside the listener's namespace.
  const std::string inside = "/proc/" + std::to_string(child->pid()) + "/root" + logDir;

  // Lines of 1000 bytes: four fit in the free page, the fifth is cut short.
  std::vector<std::string> lines;
  for (char c = 'a'; c < 'a' + 5; ++c) {
    const std::string body(992, c);
    lines.push_back("WAKEUP " + body);
    auto r = send("POST", "/wakeup", body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    if (c == 'a' + 4) {
      ASSERT_TRUE(child->waitForErr("warning: writing WAKEUP lines to " + logPath + ": no space left on device ("))
          << child->err();
    }
  }
  ASSERT_TRUE(std::filesystem::remove(inside + "/filler"));
  auto r = send("POST", "/wakeup", "after");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(child->waitForErr("warning: writing WAKEUP lines to " + logPath +
                                 " works again (0 more line(s) not written meanwhile)\n"))
      << child->err();
  EXPECT_NE(child->err().find("warning: writing WAKEUP lines to " + logPath +
                              ": no space left on device (1 line(s) not written)\n"),
            std::string::npos)
      << child->err();

  std::vector<std::string> got;
  const std::string text = tolva::testing::readFile(inside + "/wakeup.log");
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    got.push_back(text.substr(start, nl - start));
  }
  ASSERT_TRUE(text.ends_with("\n")) << text;
  ASSERT_EQ(got.size(), 6u) << text;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], lines[i]);
  EXPECT_FALSE(got[4].empty());
  EXPECT_LT(got[4].size(), lines[4].size());
  EXPECT_TRUE(lines[4].starts_with(got[4])) << "the cut line is the start of the fifth";
  EXPECT_EQ(got[5], "WAKEUP after");

  auto pending = send("GET", "/pending");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(std::count(pending->body.begin(), pending->body.end(), ','), 5) << "all six messages kept";
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(15s), 0) << child->err();
}

}  // namespace
}  // namespace tolva::agent
