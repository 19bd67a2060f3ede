// Cost of one more /claude request while the queue grows.
//
// Starts `tolva dispatcher run` with one slot whose listener is down, so every
// request is queued (and the state file rewritten), against a fake relay and
// a fake Forgejo on 127.0.0.1 (the relay never calls the registered URL). It
// then posts /claude comments on new issues one after another and reports the
// round-trip time of the requests just before each mark, and how many such
// requests the dispatcher completes per second. With --clients N, N clients
// post at once: each request's reply still waits until its state is on disk,
// and concurrent saves share one write.
//
//   build/bench/queue_save_bench [--tolva PATH] [--marks 1000,5000,10000]
//                                [--sample 100] [--budget SECONDS] [--clients N]
//
// The budget bounds the whole run: a dispatcher that gets too slow is
// reported at the marks it reached.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/recording_server.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"

using namespace std::chrono;
using tolva::testing::CannedReply;

namespace {

std::vector<int> parseMarks(const std::string& s) {
  std::vector<int> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(std::atoi(s.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tolvaPath = TOLVA_BINARY;
  std::vector<int> marks = {1000, 5000, 10000};
  int sample = 100;
  int budget = 300;
  int clients = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--tolva") tolvaPath = value;
    else if (flag == "--marks") marks = parseMarks(value);
    else if (flag == "--sample") sample = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--budget") budget = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--clients") clients = std::max(1, std::atoi(value.c_str()));
    else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }

  tolva::testing::RecordingServer relay, forgejo;
  relay.reply("/register", CannedReply{201, ""});
  forgejo.fallback(CannedReply{201, "{\"id\":1}"});
  const std::string dir = tolva::testing::makeTempDir("tolva-bench");
  tolva::testing::RemoveOnExit cleanup{dir};
  const uint16_t port = tolva::testing::freePort();
  const uint16_t deadPort = tolva::testing::freePort();

  tolva::testing::ChildOptions o;
  o.program = tolvaPath;
  o.args = {"dispatcher", "run", "--repo", "owner/name", "--relay", relay.baseUrl(), "--forgejo-url",
            forgejo.baseUrl(), "--forgejo-token", "tok", "--port", std::to_string(port),
            "--state-file", dir + "/state.json", "--slot",
            "slot-1=http://127.0.0.1:" + std::to_string(deadPort)};
  o.unsetEnv = {"FORGEJO_TOKEN"};
  o.env["HOME"] = dir;
  tolva::testing::BackgroundChild child(o);
  if (!child.waitForErr("dispatcher: listening on :" + std::to_string(port))) {
    std::fprintf(stderr, "dispatcher did not start:\n%s\n", child.err().c_str());
    return 1;
  }
  tolva::CurlHttpClient http;
  const std::string wakeup = "http://127.0.0.1:" + std::to_string(port) + "/wakeup";
  for (int i = 0; i < 200; ++i) {
    tolva::HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz", {}, "",
                           milliseconds(1000)};
    if (auto r = http.send(req); r && r->status == 200) break;
    std::this_thread::sleep_for(milliseconds(20));
  }

  // Each request's number (its issue less one), start and end.
  struct Timed {
    int n;
    steady_clock::time_point start, end;
  };
  std::mutex timedMu;
  std::vector<Timed> timed;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false}, outOfTime{false};
  const int total = marks.back();
  const auto deadline = steady_clock::now() + seconds(budget);
  auto client = [&] {
    tolva::CurlHttpClient http;
    for (int n = next++; n < total && !failed; n = next++) {
      if (steady_clock::now() > deadline) {
        outOfTime = true;
        return;
      }
      const int issue = n + 1;
      tolva::HttpRequest req;
      req.method = "POST";
      req.url = wakeup;
      req.headers = {{"Content-Type", "application/json"}};
      req.body = "{\"event\":\"issue_comment\",\"repo\":\"owner/name\",\"issue\":" + std::to_string(issue) +
                 ",\"title\":\"Benchmark issue " + std::to_string(issue) +
                 "\",\"user\":\"bench\",\"comment\":\"/claude please look at issue " +
                 std::to_string(issue) + " and fix what is wrong there\"}";
      req.timeout = seconds(120);
      const auto t0 = steady_clock::now();
      auto r = http.send(req);
      const auto t1 = steady_clock::now();
      if (!r || r->status != 200) {
        std::fprintf(stderr, "request %d failed\n", issue);
        failed = true;
        return;
      }
      std::lock_guard lock(timedMu);
      timed.push_back({n, t0, t1});
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(client);
  for (std::thread& t : threads) t.join();
  if (failed) return 1;

  std::printf("clients  queued_before  requests  mean_ms  median_ms  p90_ms  requests_per_s\n");
  for (int mark : marks) {
    // The sample of requests made with (mark - sample .. mark - 1) queued.
    std::vector<double> ms;
    steady_clock::time_point first = steady_clock::time_point::max(), last{};
    for (const Timed& t : timed) {
      if (t.n < mark - sample || t.n >= mark) continue;
      ms.push_back(duration<double, std::milli>(t.end - t.start).count());
      first = std::min(first, t.start);
      last = std::max(last, t.end);
    }
    if (ms.empty()) {
      std::printf("%7d  %13d  not reached\n", clients, mark - 1);
      continue;
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    const double seconds = duration<double>(last - first).count();
    std::printf("%7d  %13d  %8zu  %7.2f  %9.2f  %6.2f  %14.0f\n", clients, mark - 1, ms.size(), sum / ms.size(),
                ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.size() / seconds);
  }
  if (outOfTime) std::printf("budget of %d s used up after %zu requests\n", budget, timed.size());
  std::FILE* f = std::fopen((dir + "/state.json").c_str(), "rb");
  if (f) {
    std::fseek(f, 0, SEEK_END);
    std::printf("state file: %ld bytes\n", std::ftell(f));
    std::fclose(f);
  }
  child.signal(SIGTERM);
  child.wait();
  return 0;
}
