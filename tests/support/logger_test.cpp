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
  Logger log([&](std::string_view line) { lines.emplace_back(line); }, [&] { return when; });
  log.print("dispatcher: listening on :18081");
  log.print("already ends with newline\n");
  log.print("");
  log.printf("dispatcher: slot {} is {}", "tolva-slot-1", 42);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "2025/03/01 09:15:02 dispatcher: listening on :18081\n");
  EXPECT_EQ(lines[1], "2025/03/01 09:15:02 already ends with newline\n");
  EXPECT_EQ(lines[2], "2025/03/01 09:15:02 \n");
  EXPECT_EQ(lines[3], "2025/03/01 09:15:02 dispatcher: slot tolva-slot-1 is 42\n");
}

TEST(LoggerTest, ConcurrentPrintsReachTheSinkWhole) {
  std::string all;
  Logger log([&](std::string_view line) { all += line; }, [] { return TimePoint(0, 0, 0); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.printf("thread {} line {}", t, i);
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

}  // namespace
}  // namespace tolva
