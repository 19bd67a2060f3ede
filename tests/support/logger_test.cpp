/*
 * Checks that a log message becomes exactly one time-stamped line and that lines keep their order.
 * Most tests give Logger a sink that collects lines and a clock with a fixed time, which makes the
 * output exact. The tests of the default Logger instead redirect file descriptor 2, to a pipe or a
 * temporary file, and read back what arrived. LogBatch is tested last, with a second thread
 * printing while the batch holds lines back.
 */
#include "support/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tolva {
namespace {

// The time is not converted: the first two rows are the same instant, yet print 09:15:02 and
// 08:15:02. The fraction is cut off, not rounded, so .987 leaves the second at 02.
TEST(LoggerTest, PrefixIsDateAndTimeInTheTimesOwnOffset) {
  struct {
    std::string time;
    std::string want;
  } cases[] = {
      {"2025-03-01T09:15:02.987+01:00", "2025/03/01 09:15:02 "},
      {"2025-03-01T08:15:02Z", "2025/03/01 08:15:02 "},
      {"2024-12-31T23:59:59-05:30", "2024/12/31 23:59:59 "},
      {"0001-01-01T00:00:00Z", "0001/01/01 00:00:00 "},
  };
  for (const auto& c : cases) {
    Result<TimePoint> t = TimePoint::parseRfc3339(c.time);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(Logger::prefix(*t), c.want);
  }
}

TEST(LoggerTest, EachPrintIsOneLineWithPrefix) {
  std::vector<std::string> lines;
  const TimePoint when = *TimePoint::parseRfc3339("2025-03-01T09:15:02+01:00");
  // The line arrives as a view, so the sink copies it into a string of its own before returning.
  Logger log([&](std::string_view line) { lines.emplace_back(line); }, [&] { return when; });
  log.print("dispatcher: listening on :18081");
  log.print("already ends with newline\n");
  log.print("");
  log.print("dispatcher: slot {} is {}", "tolva-slot-1", 42);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2025/03/01 09:15:02 dispatcher: listening on :18081\n");
  EXPECT_EQ(lines[1], "2025/03/01 09:15:02 already ends with newline\n");
  EXPECT_EQ(lines[2], "2025/03/01 09:15:02 \n");
  EXPECT_EQ(lines[3], "2025/03/01 09:15:02 dispatcher: slot tolva-slot-1 is 42\n");
}

// A message is one line whatever it carries: a reply body quoted in an error
// must not start a line that looks like the service's own.
TEST(LoggerTest, ControlBytesInAMessageStayOnItsLine) {
  struct {
    std::string message;
    std::string want;
  } cases[] = {
      {"dispatcher: comment failed: Forgejo returned HTTP 500: oops\n"
       "2025/03/01 09:15:02 dispatcher: assigned slot-9",
       "dispatcher: comment failed: Forgejo returned HTTP 500: oops\\n"
       "2025/03/01 09:15:02 dispatcher: assigned slot-9"},
      {"a\r\nb", "a\\r\\nb"},
      {"colour \x1b[31mred\x1b[0m", "colour \\x1b[31mred\\x1b[0m"},
      {std::string("nul \0 del \x7f", 11), "nul \\x00 del \\x7f"},
      {"tab\tstays", "tab\tstays"},
      {"only the last newline goes\n\n", "only the last newline goes\\n"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // bytes from 0x80 up are left to the reader
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    Logger log([&](std::string_view line) { lines.emplace_back(line); }, [] { return TimePoint(0, 0, 0); });
    log.print(c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "1970/01/01 00:00:00 " + c.want + "\n") << c.message;
  }
}

TEST(LoggerTest, ConcurrentPrintsReachTheSinkWhole) {
  std::string all;
  // The sink appends to a shared string without a lock, so the test relies on Logger calling it
  // for one line at a time.
  Logger log([&](std::string_view line) { all += line; }, [] { return TimePoint(0, 0, 0); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.print("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // Every line is whole: split at newlines, each one matches the full pattern.
  std::regex line("1970/01/01 00:00:00 thread [0-3] line [0-9]+");
  size_t count = 0, start = 0;
  while (start < all.size()) {
    const size_t nl = all.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(all.substr(start, nl - start), line)) << all.substr(start, nl - start);
    ++count;
    start = nl + 1;
  }
  // Four threads with 200 lines each; a lost line would show up here even if those that remain are
  // whole.
  EXPECT_EQ(count, 800u);
}

TEST(LoggerTest, DefaultLoggerWritesToStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int savedStderr = dup(2);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(dup2(fds[1], 2), 2);
  {
    Logger log;
    log.print("hello from the logger");
  }
  // Putting the old stderr back also closes the pipe's write end held as descriptor 2. With fds[1]
  // closed as well, no writer remains, and the read loop below can reach end of input instead of
  // blocking.
  dup2(savedStderr, 2);
  close(savedStderr);
  close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_TRUE(std::regex_match(
      got, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} hello from the logger\n")))
      << got;
}

// Standard error redirected to a temporary file for the test's length.
class CapturedStderr {
 public:
  CapturedStderr() {
    char name[] = "/tmp/tolva-logger-XXXXXX";
    fd_ = mkstemp(name);
    // The open descriptor keeps the file alive without a name, so nothing is left behind once it
    // is closed.
    unlink(name);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~CapturedStderr() {
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
  }
  // The lines written so far, without their time stamps.
  std::vector<std::string> lines() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // Descriptor 2 is a duplicate of fd_ and shares its file position. pread takes its own offset,
    // so reading here does not move the place where the next log line is written.
    while ((n = pread(fd_, buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The stamp is 10 + 1 + 8 + 1 = 20 characters. Text without a final newline is not returned,
      // as the loop takes finished lines only.
      out.push_back(text.substr(start + 20, nl - start - 20));  // "YYYY/MM/DD hh:mm:ss "
    }
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

TEST(LogBatchTest, HoldsThisThreadsLinesAndKeepsTheOrderAcrossThreads) {
  using Lines = std::vector<std::string>;
  CapturedStderr captured;
  Logger log;
  {
    LogBatch batch;
    log.print("a1");
    log.print("a2");
    EXPECT_EQ(captured.lines(), Lines{}) << "held back while the batch is open";
    // Joining at once means b1 has been printed before the check. The other thread's line pushes
    // out a1 and a2 first, so the file keeps the order in which the calls were made.
    std::thread([&] { log.print("b1"); }).join();
    EXPECT_EQ(captured.lines(), (Lines{"a1", "a2", "b1"})) << "another thread's line goes out after them";
    log.print("a3");
    batch.flush();
    EXPECT_EQ(captured.lines(), (Lines{"a1", "a2", "b1", "a3"}));
    // Printed after the flush but before the batch ends, so its arrival is checked once the scope
    // has closed.
    log.print("a4");
  }
  EXPECT_EQ(captured.lines(), (Lines{"a1", "a2", "b1", "a3", "a4"})) << "the end of the batch writes the rest";
  log.print("c1");
  EXPECT_EQ(captured.lines().back(), "c1") << "outside a batch a line goes out at once";
}

}  // namespace
}  // namespace tolva
