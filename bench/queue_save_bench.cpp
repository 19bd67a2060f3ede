// Cost of one more /claude request while the queue grows.
//
// Starts `tolva dispatcher run` with one slot whose listener is down, so every
// request is queued (and the state file rewritten), against a fake relay and
// a fake Forgejo on 127.0.0.1 (the relay never calls the registered URL). It
// then posts /claude comments on new issues one after another and reports the
// round-trip time of the requests just before each mark.
//
//   build/bench/queue_save_bench [--tolva PATH] [--marks 1000,5000,10000]
//                                [--sample 100] [--budget SECONDS]
//
// The budget bounds the whole run: a dispatcher that gets too slow is
// reported at the marks it reached.
#include <algorithm>
#include <csignal>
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
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--tolva") tolvaPath = value;
    else if (flag == "--marks") marks = parseMarks(value);
    else if (flag == "--sample") sample = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--budget") budget = std::max(1, std::atoi(value.c_str()));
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
  o.args = {"dispatcher", "run", "--repo", "owner/name", "--relay", relay.baseURL(), "--forgejo-url",
            forgejo.baseURL(), "--forgejo-token", "tok", "--port", std::to_string(port),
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

  std::printf("queued_before  requests  mean_ms  median_ms  p90_ms  state_file_bytes\n");
  const auto deadline = steady_clock::now() + seconds(budget);
  std::vector<double> window;
  size_t nextMark = 0;
  for (int n = 0; nextMark < marks.size(); ++n) {
    if (steady_clock::now() > deadline) {
      std::printf("budget of %d s used up after %d requests\n", budget, n);
      break;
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
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (!r || r->status != 200) {
      std::fprintf(stderr, "request %d failed\n", issue);
      return 1;
    }
    // The sample of requests made with (mark - sample .. mark - 1) queued.
    const int mark = marks[nextMark];
    if (n >= mark - sample) window.push_back(ms);
    if (n + 1 == mark) {
      std::vector<double> sorted = window;
      std::sort(sorted.begin(), sorted.end());
      double sum = 0;
      for (double v : sorted) sum += v;
      std::FILE* f = std::fopen((dir + "/state.json").c_str(), "rb");
      long size = -1;
      if (f) {
        std::fseek(f, 0, SEEK_END);
        size = std::ftell(f);
        std::fclose(f);
      }
      std::printf("%13d  %8zu  %7.2f  %9.2f  %6.2f  %16ld\n", mark - 1, sorted.size(),
                  sum / sorted.size(), sorted[sorted.size() / 2], sorted[sorted.size() * 9 / 10], size);
      std::fflush(stdout);
      window.clear();
      ++nextMark;
    }
  }
  child.signal(SIGTERM);
  child.wait();
  return 0;
}
