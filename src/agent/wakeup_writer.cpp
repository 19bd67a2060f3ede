#include "agent/wakeup_writer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/system_error.h"

namespace tolva::agent {

using Clock = std::chrono::steady_clock;

struct WakeupWriter::Shared {
  Shared(int fd, std::string name, WhenFull whenFull, Warner warn, WakeupWriterLimits limits)
      : fd(fd), name(std::move(name)), whenFull(whenFull), warn(std::move(warn)), limits(limits) {}

  const int fd;
  const std::string name;
  const WhenFull whenFull;
  const Warner warn;
  const WakeupWriterLimits limits;

  std::mutex mu;
  std::condition_variable work;  // the writer thread waits here for lines
  std::condition_variable room;  // callers wait here for room, drain() for the end
  std::deque<std::string> queue;
  // Lines and bytes held, counting those being written: room comes back only
  // once a write is done, so the bound holds for everything in memory.
  std::size_t lines = 0;
  std::size_t bytes = 0;
  // Callers that wait for room take a ticket and enter in ticket order; a
  // line that does not wait may enter only when no one is waiting.
  uint64_t nextTicket = 0;
  uint64_t servingTicket = 0;
  bool writerIdle = false;
  bool stopping = false;
  bool finished = false;
  std::thread thread;
  // kDrop: lines dropped since the last report, and whether the start of
  // this run of drops has been warned.
  std::size_t dropped = 0;
  bool dropsWarned = false;
  // Whether warnings (standard error) go where the lines go, e.g. both into
  // one pipe: a warning from a caller would then wait for the same reader, so
  // the first drop is not warned at once, only counted.
  bool warningsShareDestination = false;
  // Held while the writer's thread warns; once the drain has given up on the
  // thread, `abandoned` keeps it from warning through a Warner whose owner
  // may be gone.
  std::mutex warnMu;
  bool abandoned = false;

  void warnFromThread(const std::string& line) {
    std::lock_guard lock(warnMu);
    if (!abandoned) warn(line);
  }

  bool fits(std::size_t size) const {
    return lines == 0 || (lines < limits.maxLines && bytes + size <= limits.maxBytes);
  }
  void enqueue(std::string&& line) {
    ++lines;
    bytes += line.size();
    queue.push_back(std::move(line));
    if (writerIdle) work.notify_one();
  }
  // kDrop: takes the line or drops it; returns the warning to give, if any.
  std::string enqueueOrDrop(std::string&& line) {
    if (fits(line.size())) {
      enqueue(std::move(line));
      return {};
    }
    ++dropped;
    if (dropsWarned || warningsShareDestination) return {};
    dropsWarned = true;
    return fmt::format("warning: {} is not being read; dropping WAKEUP lines until it is\n", name);
  }
};

namespace {

// How many lines are enough to write at once, however soon after the last
// write.
constexpr std::size_t kGatherLines = 256;

// Writes all of `data`, waiting for a destination that is not ready (a
// non-blocking pipe). Returns 0 or the errno of the write that failed;
// `written` tells how far it got.
int writeAll(int fd, std::string_view data, std::size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return errno;
  }
  return 0;
}

std::string droppedWarning(std::size_t dropped, std::string_view name) {
  return fmt::format("warning: dropped {} WAKEUP line(s) while {} was not read\n", dropped, name);
}

}  // namespace

WakeupWriter::WakeupWriter(int fd, std::string name, WhenFull whenFull, Warner warn, WakeupWriterLimits limits,
                           bool endsMidLine)
    : shared_(std::make_shared<Shared>(fd, std::move(name), whenFull, std::move(warn), limits)) {
  struct stat out {}, err {};
  shared_->warningsShareDestination = ::fstat(fd, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                                      out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  shared_->thread = std::thread([shared = shared_, endsMidLine] { run(shared, !endsMidLine); });
}

WakeupWriter::~WakeupWriter() { drain(); }

bool WakeupWriter::tryWrite(std::string&& line) {
  Shared& s = *shared_;
  std::string warning;
  {
    std::lock_guard lock(s.mu);
    if (s.finished) return true;
    if (s.whenFull == WhenFull::kDrop) {
      warning = s.enqueueOrDrop(std::move(line));
    } else {
      if (s.nextTicket != s.servingTicket || !s.fits(line.size())) return false;
      s.enqueue(std::move(line));
    }
  }
  if (!warning.empty()) s.warn(warning);
  return true;
}

void WakeupWriter::write(std::string line) {
  Shared& s = *shared_;
  if (s.whenFull == WhenFull::kDrop) {
    (void)tryWrite(std::move(line));
    return;
  }
  std::unique_lock lock(s.mu);
  const uint64_t ticket = s.nextTicket++;
  s.room.wait(lock, [&] { return s.finished || (ticket == s.servingTicket && s.fits(line.size())); });
  ++s.servingTicket;
  if (!s.finished) s.enqueue(std::move(line));
  s.room.notify_all();  // the next ticket may fit as well
}

void WakeupWriter::drain(std::chrono::milliseconds limit) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mu);
  if (!s.thread.joinable()) return;
  s.stopping = true;
  s.work.notify_one();
  if (s.whenFull == WhenFull::kDrop && !s.room.wait_for(lock, limit, [&] { return s.finished; })) {
    // The reader does not take what is left. The thread keeps its share of
    // the state and ends with the process.
    const std::size_t left = s.lines + s.dropped;
    s.thread.detach();
    lock.unlock();
    {
      std::lock_guard warnLock(s.warnMu);
      s.abandoned = true;
    }
    s.warn(fmt::format("warning: {} WAKEUP line(s) not written: {} is not being read\n", left, s.name));
    return;
  }
  lock.unlock();
  s.thread.join();
}

void WakeupWriter::run(const std::shared_ptr<Shared>& shared, bool atLineStart) {
  Shared& s = *shared;
  std::string buffer;
  std::deque<std::string> batch;
  // `atLineStart`: whether the destination's last byte ends a line. After a
  // failed write it may not: the next write then starts with a line break, so
  // that no line is glued to the broken one.
  // A run of failed writes: warned at its first failure, summed up when a
  // write succeeds again or at the end.
  bool failing = false;
  std::size_t lostSinceWarning = 0;
  // When the last write began; a line that comes later than gatherTime after
  // it is written at once.
  Clock::time_point lastWrite{};
  for (;;) {
    {
      std::unique_lock lock(s.mu);
      s.writerIdle = true;
      s.work.wait(lock, [&] { return !s.queue.empty() || (s.stopping && s.nextTicket == s.servingTicket); });
      s.writerIdle = false;
      // Under a stream of messages, lines that arrive close together go out
      // in one write: waking this thread for every line costs more than the
      // write itself. So a write follows the one before it no sooner than
      // gatherTime after it began; a line that comes after a quiet spell (the
      // one message of a wakeup) does not wait at all. The wait ends early at
      // exit; no one waits for room meanwhile.
      const Clock::time_point due = lastWrite + s.limits.gatherTime;
      if (!s.stopping && s.queue.size() < kGatherLines && s.nextTicket == s.servingTicket &&
          s.lines < s.limits.maxLines / 2 && Clock::now() < due) {
        s.work.wait_until(lock, due, [&] { return s.stopping; });
      }
      lastWrite = Clock::now();
      if (s.queue.empty()) {
        s.finished = true;
        s.room.notify_all();
        break;
      }
      batch.swap(s.queue);
    }

    buffer.clear();
    if (!atLineStart) buffer += '\n';
    const std::size_t prefix = buffer.size();
    std::size_t batchBytes = 0;
    for (const std::string& line : batch) {
      buffer += line;
      batchBytes += line.size();
    }
    std::size_t written = 0;
    const int err = writeAll(s.fd, buffer, written);
    if (written > 0) atLineStart = buffer[written - 1] == '\n';

    std::vector<std::string> warnings;
    if (err != 0) {
      // Lines that did not reach the destination whole.
      std::size_t lost = 0;
      std::size_t end = prefix;
      for (const std::string& line : batch) {
        end += line.size();
        if (end > written) ++lost;
      }
      if (!failing) {
        failing = true;
        warnings.push_back(fmt::format("warning: writing WAKEUP lines to {}: {} ({} line(s) not written)\n",
                                       s.name, errnoText(err), lost));
      } else {
        lostSinceWarning += lost;
      }
    } else if (failing) {
      failing = false;
      warnings.push_back(fmt::format("warning: writing WAKEUP lines to {} works again ({} more line(s) not "
                                     "written meanwhile)\n",
                                     s.name, std::exchange(lostSinceWarning, 0)));
    }

    {
      std::lock_guard lock(s.mu);
      s.lines -= batch.size();
      s.bytes -= batchBytes;
      s.room.notify_all();
      if (err == 0 && s.dropped > 0) {
        warnings.push_back(droppedWarning(std::exchange(s.dropped, 0), s.name));
        s.dropsWarned = false;
      }
    }
    batch.clear();
    for (const std::string& w : warnings) s.warnFromThread(w);
  }
  if (failing && lostSinceWarning > 0) {
    s.warnFromThread(fmt::format("warning: {} more WAKEUP line(s) not written to {}\n", lostSinceWarning, s.name));
  }
  std::size_t dropped;
  {
    std::lock_guard lock(s.mu);
    dropped = std::exchange(s.dropped, 0);
  }
  if (dropped > 0) s.warnFromThread(droppedWarning(dropped, s.name));
}

}  // namespace tolva::agent
