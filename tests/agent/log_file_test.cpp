#include "agent/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/tolva_process.h"

namespace tolva::agent {
namespace {

using tolva::testing::makeTempDir;
using tolva::testing::readFile;
using tolva::testing::RemoveOnExit;
using tolva::testing::writeFile;

TEST(LogFile, CreatesWith0644AndAppendsWithoutTruncating) {
  std::string dir = makeTempDir("tolva-logfile");
  RemoveOnExit cleanupDir{dir};
  std::string path = dir + "/wakeup.log";
  mode_t old = ::umask(022);
  {
    Result<LogFile> f = LogFile::open(path);
    ::umask(old);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(writeWhole(f->fd(), "WAKEUP one\n"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  {
    Result<LogFile> f = LogFile::open(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(writeWhole(f->fd(), "WAKEUP two\n"));
  }
  EXPECT_EQ(readFile(path), "WAKEUP one\nWAKEUP two\n");
}

TEST(LogFile, RefusesAPlantedSymbolicLink) {
  std::string dir = makeTempDir("tolva-logfile");
  RemoveOnExit cleanupDir{dir};
  std::string victim = dir + "/victim";
  std::string path = dir + "/wakeup-tolva-slot-1.log";
  writeFile(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

  Result<LogFile> f = LogFile::open(path);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "open " + path + ": too many levels of symbolic links");
  EXPECT_EQ(readFile(victim), "precious\n");

  // A dangling link must not create its target either.
  std::string dangling = dir + "/dangling.log";
  ASSERT_EQ(::symlink((dir + "/created-by-link").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(LogFile::open(dangling));
  EXPECT_NE(::access((dir + "/created-by-link").c_str(), F_OK), 0);
}

TEST(LogFile, ReportsOtherOpenFailuresGoStyle) {
  Result<LogFile> f = LogFile::open("/nonexistent-dir-for-tolva/wakeup.log");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "open /nonexistent-dir-for-tolva/wakeup.log: no such file or directory");
}

TEST(WriteWhole, ConcurrentLinesNeverMix) {
  std::string dir = makeTempDir("tolva-logfile");
  RemoveOnExit cleanupDir{dir};
  std::string path = dir + "/lines.log";
  Result<LogFile> f = LogFile::open(path);
  ASSERT_TRUE(f);
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        (void)writeWhole(f->fd(), "WAKEUP " + std::to_string(t) + payload + "\n");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string text = readFile(path);
  size_t lines = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(start, nl - start);
    ASSERT_EQ(line.size(), 7 + 1 + payload.size());
    EXPECT_TRUE(line.starts_with("WAKEUP "));
    EXPECT_EQ(line.substr(8), payload);
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 300u);
}

}  // namespace
}  // namespace tolva::agent
