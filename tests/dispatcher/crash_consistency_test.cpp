// The state file under SIGKILL: the dispatcher is killed at random moments
// while requests stream in; the file must always hold one whole state that
// was current at some moment, a restart must restore it, and no temporary
// files may pile up.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "fakes/signed_post.h"
#include "dispatcher/state_file.h"
#include "fakes/dispatcher_process.h"
#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"
#include "support/json_reader.h"
#include "support/lan_address.h"

namespace tolva::dispatcher::testing {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("state.json.tmp-", 0) == 0) out.push_back(name);
  }
  return out;
}

std::vector<int64_t> queueIssues(const std::vector<QueuedWork>& queue) {
  std::vector<int64_t> out;
  for (const QueuedWork& q : queue) out.push_back(q.evt.issue);
  return out;
}

// Issues 1..n: the requests are sent one after another with growing numbers.
std::vector<int64_t> firstIssues(int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// The whole list, where gtest would show only its first 32 numbers.
std::string listed(const std::vector<int64_t>& issues) {
  std::string out;
  for (int64_t i : issues) out += std::to_string(i) + " ";
  return out;
}

TEST(CrashConsistency, StateFileSurvivesSigkillAtRandomMoments) {
  if (auto ip = lanIp(); !ip) GTEST_SKIP() << "no LAN address: " << ip.error().message();
  // The relay accepts the registration and never calls the registered URL.
  tolva::testing::RegisteringRelay relay;
  tolva::testing::AcceptingForgejo forgejo;
  const std::string dir = tolva::testing::makeTempDir();
  tolva::testing::RemoveOnExit cleanup{dir};
  const std::string path = dir + "/state.json";
  // The only slot is down, and stays down even when other tests pick free
  // ports beside this one: every request is queued.
  const std::string slot = "slot-1=http://127.0.0.1:" + std::to_string(tolva::testing::refusingPort());

  std::mt19937 rng(20261216);
  CurlHttpClient http;
  int64_t sent = 0;          // requests sent so far (issue numbers 1..sent)
  std::vector<int64_t> onDisk;  // the queue the file held after the last kill
  const auto started = std::chrono::steady_clock::now();
  int portClashes = 0;
  for (int round = 0; round < 100; ++round) {
    const int port = tolva::testing::freePort();
    ChildOptions o;
    o.args = {"dispatcher", "run", "--repo", "owner/name", "--relay", relay.baseUrl(),
              "--forgejo-url", forgejo.baseUrl(), "--forgejo-token", "tok", "--port",
              std::to_string(port), "--state-file", path, "--slot", slot};
    o.unsetEnv = {"FORGEJO_TOKEN"};
    o.env["HOME"] = dir;
    BackgroundChild child(o);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      auto r = http.send(HttpRequest{"GET", base + "/healthz", {}, "", 500ms});
      up = r && r->status == 200;
      if (!up) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(up) << "round " << round << ": " << child.err();
    // Tests running beside this one pick free ports too: if another process
    // took this one first, it answered, and this child could not listen.
    // The slot URL tells whose dispatcher this is; on a clash the round
    // starts again on another port.
    auto owner = http.send(HttpRequest{"GET", base + "/slots", {}, "", 5000ms});
    if (!owner || owner->body.find(slot.substr(slot.find('=') + 1)) == std::string::npos) {
      ASSERT_LT(++portClashes, 5) << "round " << round << ": " << child.err();
      --round;
      continue;
    }

    // A restart restores what the file held, and clears stale temporaries.
    auto listing = http.send(HttpRequest{"GET", base + "/queue", {}, "", 5000ms});
    ASSERT_TRUE(listing && listing->status == 200) << "round " << round;
    auto parsed = parseJson(listing->body);
    ASSERT_TRUE(parsed && parsed->is_array())
        << "round " << round << ", cut short: " << listing->cutShort << ", body: " << listing->body;
    std::vector<int64_t> restored;
    for (const auto& item : *parsed) restored.push_back(item["evt"]["issue"].get<int64_t>());
    ASSERT_EQ(restored, onDisk) << "round " << round;
    ASSERT_EQ(temporaries(dir), std::vector<std::string>{}) << "round " << round;

    // Stream requests and kill the dispatcher at a random moment.
    std::atomic<int64_t> acked{sent};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> attempted{sent};
    std::thread sender([&] {
      CurlHttpClient client;
      while (!stop) {
        const int64_t issue = attempted + 1;
        attempted = issue;
        HttpRequest req{"POST", base + "/wakeup", {{"Content-Type", "application/json"}},
                        "{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":" +
                            std::to_string(issue) + ",\"comment\":\"/claude do " +
                            std::to_string(issue) + "\"}",
                        5000ms};
        tolva::testing::signForDispatcher(req, static_cast<uint16_t>(port));
        auto r = client.send(req);
        if (!r || r->status != 200) break;  // killed
        acked = issue;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    child.signal(SIGKILL);
    child.wait();
    stop = true;
    sender.join();
    sent = attempted;

    // The file is whole and holds a state that was current at some moment:
    // the queue is the requests 1..k, with every acknowledged one in it.
    const std::string text = tolva::testing::readFile(path);
    if (text.empty()) {
      ASSERT_EQ(acked.load(), 0) << "round " << round << ": acknowledged requests but no file";
      onDisk.clear();
      sent = 0;  // nothing was saved: the next round starts again at issue 1
      continue;
    }
    auto state = decodeState(text);
    ASSERT_TRUE(state) << "round " << round << ": " << state.error().message() << "\n" << text;
    ASSERT_TRUE(state->slots && state->slots->count("slot-1")) << text;
    onDisk = state->queue ? queueIssues(*state->queue) : std::vector<int64_t>{};
    ASSERT_EQ(onDisk, firstIssues(static_cast<int64_t>(onDisk.size())))
        << "round " << round << ", sent " << sent << ", acknowledged " << acked << ": " << listed(onDisk);
    ASSERT_GE(static_cast<int64_t>(onDisk.size()), acked.load()) << "round " << round;
    ASSERT_LE(static_cast<int64_t>(onDisk.size()), sent) << "round " << round;
    // Requests sent but never saved were lost with the process: the next
    // round continues the numbering after the last one saved.
    sent = static_cast<int64_t>(onDisk.size());
  }
  // A sanitized build starts each process several times more slowly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(std::chrono::steady_clock::now() - started, 240s);
#else
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
#endif
}

}  // namespace
}  // namespace tolva::dispatcher::testing
