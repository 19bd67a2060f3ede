/*
 * Checks which paths LogFile::open accepts and how it refuses the others, and that writeWhole
 * keeps lines whole on the descriptor an open LogFile hands out. Tests that plant files do so in a
 * temporary directory that is removed at the end. Refusals are mostly compared with the exact text
 * "open <path>: <reason>", so a change of wording breaks them. Where a refused path leads to
 * another file, that file is read back or looked for afterwards, to show that the attempt left no
 * trace.
 */
#include "agent/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/tolva_process.h"
#include "support/system_error.h"

namespace tolva::agent {
namespace {

using namespace tolva::testing;

TEST(LogFile, CreatesWith0644AndAppendsWithoutTruncating) {
  std::string dir = makeTempDir("tolva-logfile");
  RemoveOnExit cleanupDir{dir};
  std::string path = dir + "/wakeup.log";
  // The umask takes bits away from the mode of a new file, so it is fixed at 022 to make 0644
  // independent of the tester's shell. It belongs to the whole process, hence it is restored right
  // after the open and before an assertion can leave the test.
  mode_t old = ::umask(022);
  {
    Result<LogFile> f = LogFile::open(path);
    ::umask(old);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(writeWhole(f->fd(), "WAKEUP one\n"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  {
    // Opens the file a second time, as a restarted listener would; the first line has to survive.
    Result<LogFile> f = LogFile::open(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(writeWhole(f->fd(), "WAKEUP two\n"));
  }
  EXPECT_EQ(readFile(path), "WAKEUP one\nWAKEUP two\n");
}

// Whether an earlier run left an unfinished last line, so that the next
// line can start on a line of its own.
TEST(LogFile, TellsWhetherTheLastLineIsUnfinished) {
  std::string dir = makeTempDir("tolva-logfile");
  RemoveOnExit cleanupDir{dir};
  const struct {
    const char* content;  // nullptr: no file yet
    bool endsMidLine;
  } cases[] = {{nullptr, false}, {"", false}, {"WAKEUP one\n", false}, {"WAKEUP one\nWAKEUP tw", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    std::string path = dir + "/w" + std::to_string(++n) + ".log";
    if (c.content) writeFile(path, c.content);
    Result<LogFile> f = LogFile::open(path);
    ASSERT_TRUE(f) << f.error().message();
    // Only the last byte matters: "WAKEUP one\nWAKEUP tw" ends in "w" and is unfinished, while the
    // same text cut after "one\n" is not. A new file and an empty one have no last line, so both
    // give false.
    EXPECT_EQ(f->endsMidLine(), c.endsMidLine);
  }
}

// If the link were followed, log lines would be appended to whatever file it points at.
TEST(LogFile, RefusesAPlantedSymbolicLink) {
  std::string dir = makeTempDir("tolva-logfile");
  RemoveOnExit cleanupDir{dir};
  std::string victim = dir + "/victim";
  std::string path = dir + "/wakeup-tolva-slot-1.log";
  writeFile(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

  Result<LogFile> f = LogFile::open(path);
  ASSERT_FALSE(f);
  // This is the text of ELOOP, which open(2) gives when O_NOFOLLOW meets a link, even though there
  // is just a single link here.
  EXPECT_EQ(f.error().message(), "open " + path + ": too many levels of symbolic links");
  EXPECT_EQ(readFile(victim), "precious\n");

  // A dangling link must not create its target either.
  std::string dangling = dir + "/dangling.log";
  ASSERT_EQ(::symlink((dir + "/created-by-link").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(LogFile::open(dangling));
  // A nonzero result from access means that the target of the dangling link does not exist.
  EXPECT_NE(::access((dir + "/created-by-link").c_str(), F_OK), 0);
}

// Runs LogFile::open on `path` with a deadline; a FIFO that blocks the open
// is unblocked by opening its read end, so a hanging open fails the test
// instead of hanging it.
Result<LogFile> openWithin(const std::string& path, std::chrono::seconds limit, bool* hung) {
  // std::launch::async forces a real thread. A deferred task would never become ready in wait_for
  // and would be taken for a hang.
  auto pending = std::async(std::launch::async, [path] { return LogFile::open(path); });
  *hung = pending.wait_for(limit) != std::future_status::ready;
  // The future must be finished before returning, because its destructor waits for the thread too.
  // Opening the read end releases a writer blocked on the FIFO, and O_NONBLOCK keeps this open
  // from waiting in turn. The reader is closed only after `get` has returned.
  if (*hung) {
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    Result<LogFile> r = pending.get();
    if (reader >= 0) ::close(reader);
    return r;
  }
  return pending.get();
}

TEST(LogFile, RefusesAnythingButTheUsersOwnRegularFile) {
  std::string dir = makeTempDir("tolva-logfile");
  RemoveOnExit cleanupDir{dir};
  int reader = -1;  // the read end of the FIFO that has a reader
  struct Case {
    std::string name;
    std::function<bool(const std::string& path)> plant;  // false: cannot be set up here
    std::string reason;
    bool needsRoot = false;  // chown to another user: passed over when that is refused
  };
  // Each `plant` puts something unsuitable at the path it is given and tells whether that worked;
  // opening the path must then fail with `reason`, without blocking.
  const Case cases[] = {
      {"FIFO without a reader",
       [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }, "not a regular file"},
      {"FIFO with a reader",
       [&](const std::string& p) {
         if (::mkfifo(p.c_str(), 0666) != 0) return false;
         // Held open beyond the lambda, through the captured variable. With a reader present,
         // opening the FIFO for writing succeeds at once, so the refusal has to come from looking
         // at the file type, not from a failed open.
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
         return reader >= 0;
       },
       "not a regular file"},
      {"file of another user",
       [](const std::string& p) {
         writeFile(p, "theirs\n");
         // False when chown is not permitted, and also when the tester is uid 65534, since the
         // file would then be the tester's own.
         return ::chown(p.c_str(), 65534, 65534) == 0 && ::geteuid() != 65534;
       },
       "owned by another user (uid 65534)", true},
      // A second name for a file elsewhere: appending would write network
      // text into that file.
      {"hard link to another file",
       [&](const std::string& p) {
         writeFile(dir + "/victim", "precious\n");
         // The original name and the new one make a link count of 2, the number in the expected
         // message.
         return ::link((dir + "/victim").c_str(), p.c_str()) == 0;
       },
       "has 2 hard links (another name for a file elsewhere)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/wakeup-" + std::to_string(++n) + ".log";
    if (!c.plant(path)) {
      // A case that needs privileges is passed over without a failure; any other failed set-up is
      // an error, but the remaining cases still run.
      if (c.needsRoot) continue;
      ADD_FAILURE() << "cannot set up: " << errnoText(errno);
      continue;
    }
    bool hung = false;
    Result<LogFile> f = openWithin(path, std::chrono::seconds(5), &hung);
    EXPECT_FALSE(hung) << "opening blocked";
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "open " + path + ": " + c.reason);
  }
  if (reader >= 0) ::close(reader);
  // The hard link shares its content with this file, so a truncation or write during the refused
  // open would show here.
  EXPECT_EQ(readFile(dir + "/victim"), "precious\n");

  // A device is no log file either (a character device owned by root).
  Result<LogFile> dev = LogFile::open("/dev/null");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "open /dev/null: not a regular file");
}

TEST(LogFile, WritesBlockAgainAfterTheCheckedOpen) {
  std::string dir = makeTempDir("tolva-logfile");
  RemoveOnExit cleanupDir{dir};
  Result<LogFile> f = LogFile::open(dir + "/wakeup.log");
  ASSERT_TRUE(f) << f.error().message();
  // With O_NONBLOCK left set, a write could fail instead of waiting. O_APPEND makes each write
  // land at the current end of the file, even if something else has extended it.
  int flags = ::fcntl(f->fd(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(flags & O_APPEND, 0);
}

TEST(LogFile, OtherOpenFailuresNameTheOperationPathAndReason) {
  Result<LogFile> f = LogFile::open("/nonexistent-dir-for-tolva/wakeup.log");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "open /nonexistent-dir-for-tolva/wakeup.log: no such file or directory");
}

// Six threads write 50 lines each through one shared descriptor, which makes the 300 lines
// expected at the end. The lines are long, so that any interleaving shows up as a wrong length or
// payload.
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
    // "WAKEUP " is 7 characters, the thread number 1 and the payload 3000, so 3008 without the
    // newline. This holds while thread numbers have a single digit.
    ASSERT_EQ(line.size(), 7 + 1 + payload.size());
    EXPECT_TRUE(line.starts_with("WAKEUP "));
    // Skips the prefix and the thread number at index 7, since the order in which the threads get
    // to write is not fixed.
    EXPECT_EQ(line.substr(8), payload);
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 300u);
}

}  // namespace
}  // namespace tolva::agent
