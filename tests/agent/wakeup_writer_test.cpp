#include "agent/wakeup_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/log_file.h"
#include "fakes/tolva_process.h"

namespace tolva::agent {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;
using Clock = std::chrono::steady_clock;

// Collects the writer's warnings; lets a test wait for one.
struct Warnings {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> lines;

  WakeupWriter::Warner warner() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      changed.notify_all();
    };
  }
  // The first warning that contains `part`, once there is one (or "").
  std::string waitFor(std::string_view part, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    std::string found;
    changed.wait_for(lock, limit, [&] {
      for (const std::string& l : lines) {
        if (l.find(part) != std::string::npos) return !(found = l).empty();
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

std::string lineOf(int sender, int i) { return "WAKEUP " + std::to_string(sender) + " " + std::to_string(i) + "\n"; }

// A queue much smaller than what is sent: senders wait for room (on the
// waiting path) or are told to (on the quick path, which then waits like a
// worker would). Every line reaches the file once, each sender's in order,
// and the queue is drained when the writer goes.
TEST(WakeupWriter, FileLinesWaitForRoomKeepTheirOrderAndAreDrainedAtTheEnd) {
  const std::string dir = makeTempDir("tolva-writer");
  RemoveOnExit cleanup{dir};
  Result<LogFile> file = LogFile::open(dir + "/w.log");
  ASSERT_TRUE(file) << file.error().message();
  Warnings warnings;
  constexpr int kSenders = 4, kLines = 2000;
  int refused = 0;
  {
    WakeupWriter writer(file->fd(), "w.log", WakeupWriter::WhenFull::kWait, warnings.warner(),
                        WakeupWriterLimits{.maxLines = 8, .maxBytes = 1 << 20});
    std::mutex mu;
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = lineOf(t, i);
          if (t % 2 == 0) {
            writer.write(std::move(line));
          } else if (!writer.tryWrite(std::move(line))) {
            ASSERT_EQ(line, lineOf(t, i)) << "a refused line must stay with the caller";
            std::lock_guard lock(mu);
            ++refused;
            writer.write(std::move(line));
          }
        }
      });
    }
    for (auto& s : senders) s.join();
  }  // drained here
  std::vector<int> next(kSenders, 0);
  std::string text = readFile(dir + "/w.log");
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size(); ++count) {
    std::size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "last line broken";
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str() + start, "WAKEUP %d %d\n", &t, &i), 2) << text.substr(start, nl - start);
    ASSERT_TRUE(t >= 0 && t < kSenders);
    EXPECT_EQ(i, next[t]++) << "sender " << t << " out of order";
    start = nl + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kSenders * kLines));
  EXPECT_GT(refused, 0) << "the queue never filled; the test proves nothing";
  EXPECT_TRUE(warnings.all().empty());
}

// Lines that wait for room enter in the order they came, and a line that
// would not wait never overtakes them.
TEST(WakeupWriter, WaitingLinesEnterInTheirOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  Warnings warnings;
  const std::string big = "WAKEUP " + std::string(8000, 'x') + "\n";  // more than the pipe holds
  std::string got;
  {
    WakeupWriter writer(fds[1], "pipe", WakeupWriter::WhenFull::kWait, warnings.warner(),
                        WakeupWriterLimits{.maxLines = 1, .maxBytes = 1 << 20});
    writer.write(big);  // taken by the writer's thread, which then blocks on the pipe
    std::vector<std::thread> waiting;
    for (int i = 0; i < 5; ++i) {
      waiting.emplace_back([&writer, i] { writer.write(lineOf(0, i)); });
      std::this_thread::sleep_for(30ms);  // each has taken its place before the next comes
    }
    std::string late = lineOf(1, 0);
    EXPECT_FALSE(writer.tryWrite(std::move(late)));
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    for (auto& t : waiting) t.join();
    writer.write(std::move(late));
    writer.drain();
    ::close(fds[1]);
    reader.join();
  }
  ::close(fds[0]);
  std::string want = big;
  for (int i = 0; i < 5; ++i) want += lineOf(0, i);
  EXPECT_EQ(got, want + lineOf(1, 0));
}

// Standard output that nobody reads: writing never waits, what does not fit
// is dropped and counted, memory stays within the bound, and the drain at the
// end gives up after its limit. Once the reader reads again, lines flow, and
// the drops are reported.
TEST(WakeupWriter, AStalledReaderOfStandardOutputCostsDroppedLinesNotAStall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  Warnings warnings;
  const std::string line = "WAKEUP " + std::string(200, 'x') + "\n";
  {
    WakeupWriter writer(fds[1], "standard output", WakeupWriter::WhenFull::kDrop, warnings.warner(),
                        WakeupWriterLimits{.maxLines = 100, .maxBytes = 1 << 20});
    const auto start = Clock::now();
    for (int i = 0; i < 10000; ++i) {
      EXPECT_TRUE(writer.tryWrite(std::string(line)));
      writer.write(std::string(line));
    }
    EXPECT_LT(Clock::now() - start, 5s) << "writing waited for the reader";
    EXPECT_NE(warnings.waitFor("is not being read; dropping WAKEUP lines"), "");

    // The reader comes back: everything still queued arrives whole, and the
    // drops are reported with their count.
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    writer.drain();
    ::close(fds[1]);
    reader.join();
    std::size_t dropped = 0;
    for (const std::string& w : warnings.all()) {
      std::size_t n = 0;
      if (std::sscanf(w.c_str(), "warning: dropped %zu WAKEUP line(s) while standard output was not read", &n) == 1) {
        dropped += n;
      }
    }
    ASSERT_EQ(got.size() % line.size(), 0u);
    const std::size_t written = got.size() / line.size();
    // The queue's bound (lines being written count), plus what the pipe took.
    EXPECT_LE(written, 100u + 4096u / line.size() + 1u);
    EXPECT_EQ(written + dropped, 20000u) << "every line is either written or counted";
    for (std::size_t i = 0; i < got.size(); i += line.size()) ASSERT_EQ(got.compare(i, line.size(), line), 0);
  }
  ::close(fds[0]);

  // A reader that never comes back: the drain at exit gives up in time.
  static Warnings stuck;  // outlives the test: the writer's thread never ends
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  {
    WakeupWriter writer(fds[1], "standard output", WakeupWriter::WhenFull::kDrop, stuck.warner(),
                        WakeupWriterLimits{.maxLines = 100, .maxBytes = 1 << 20});
    for (int i = 0; i < 1000; ++i) writer.write(std::string(line));
    const auto start = Clock::now();
    writer.drain(300ms);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_NE(stuck.waitFor("WAKEUP line(s) not written: standard output is not being read\n"), "");
  }
  // The writer's thread stays blocked in its write, with its share of the
  // state, until the process ends; the pipe stays open for it.
}

// A file that cannot take a whole line (a full disk; here the file size
// limit): the failure is warned with what was lost, the next line starts on
// a line of its own, and the writer says when writing works again.
TEST(WakeupWriter, AFailedWriteIsWarnedAndTheNextLineStartsOnItsOwn) {
  const std::string dir = makeTempDir("tolva-writer");
  RemoveOnExit cleanup{dir};
  const std::string path = dir + "/w.log";
  Result<LogFile> file = LogFile::open(path);
  ASSERT_TRUE(file) << file.error().message();

  // Past RLIMIT_FSIZE a write is cut short, the next one fails with EFBIG
  // (SIGXFSZ ignored): what a full disk does with ENOSPC.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct Restore {
    rlimit limit;
    void (*handler)(int);
    ~Restore() {
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, handler);
    }
  } restore{before, oldHandler};

  Warnings warnings;
  const std::string first = "WAKEUP " + std::string(50, 'a') + "\n";
  const std::string second = "WAKEUP " + std::string(50, 'b') + "\n";
  const std::string third = "WAKEUP third\n";
  WakeupWriter writer(file->fd(), path, WakeupWriter::WhenFull::kWait, warnings.warner());
  rlimit small{100, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  writer.write(first);
  writer.write(second);
  const std::string failed = warnings.waitFor("warning: writing WAKEUP lines to " + path + ": ");
  EXPECT_NE(failed.find("file too large (1 line(s) not written)\n"), std::string::npos) << failed;

  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  writer.write(third);
  const std::string again = warnings.waitFor("works again");
  EXPECT_EQ(again, "warning: writing WAKEUP lines to " + path + " works again (0 more line(s) not written meanwhile)\n");
  writer.drain();
  EXPECT_EQ(readFile(path), first + second.substr(0, 100 - first.size()) + "\n" + third);
}

// The file's contents once they are `want`, or what they are after `limit`.
std::string waitForContents(const std::string& path, const std::string& want, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  std::string now = readFile(path);
  while (now != want && Clock::now() < end) {
    std::this_thread::sleep_for(1ms);
    now = readFile(path);
  }
  return now;
}

// A line after a quiet spell (the one message of a wakeup) is written at
// once, not held for company; lines that follow a write closely are gathered
// into the next write, no sooner than the gather time after the last one.
TEST(WakeupWriter, ALoneLineIsWrittenAtOnceAndAStreamIsGathered) {
  const std::string dir = makeTempDir("tolva-writer");
  RemoveOnExit cleanup{dir};
  const std::string path = dir + "/w.log";
  Result<LogFile> file = LogFile::open(path);
  ASSERT_TRUE(file) << file.error().message();
  Warnings warnings;
  constexpr auto kGather = 3s;
  WakeupWriter writer(file->fd(), "w.log", WakeupWriter::WhenFull::kWait, warnings.warner(),
                      WakeupWriterLimits{.gatherTime = kGather});
  const auto sent = Clock::now();
  writer.write(lineOf(0, 1));
  ASSERT_EQ(waitForContents(path, lineOf(0, 1), 2s), lineOf(0, 1)) << "a lone line waited for the gather time";
  EXPECT_LT(Clock::now() - sent, kGather);

  // Right after that write: the next lines wait for the gather time, then
  // go out together.
  writer.write(lineOf(0, 2));
  writer.write(lineOf(0, 3));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(readFile(path), lineOf(0, 1)) << "a line that followed a write closely was not gathered";
  const std::string all = lineOf(0, 1) + lineOf(0, 2) + lineOf(0, 3);
  EXPECT_EQ(waitForContents(path, all, kGather + 5s), all);
  EXPECT_TRUE(warnings.all().empty());
}

}  // namespace
}  // namespace tolva::agent
