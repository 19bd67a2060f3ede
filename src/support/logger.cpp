#include "support/logger.h"

#include <errno.h>
#include <unistd.h>

namespace tolva {
namespace {

void writeToStderr(std::string_view line) {
  // One write for the whole line, so lines from several threads or processes
  // sharing the descriptor do not interleave; retried only if cut short.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

Logger::Logger() : Logger(writeToStderr, TimePoint::now) {}

Logger::Logger(Sink sink, std::function<TimePoint()> clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

void Logger::print(std::string_view message) {
  const TimePoint t = clock_();
  std::string line = prefix(t);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

std::string Logger::prefix(const TimePoint& t) {
  const TimePoint::Civil c = t.civil();
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace tolva
