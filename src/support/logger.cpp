#include "support/logger.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace tolva {
namespace {

// Lines held back by a LogBatch, written before any later line.
struct HeldLines {
  std::mutex mu;
  std::string text;
};
// Never destroyed: threads may still log while the process exits.
HeldLines& heldLines() {
  static HeldLines* held = new HeldLines;
  return *held;
}
thread_local int batchDepth = 0;
// More than this is written at once, even inside a batch.
constexpr std::size_t kMaxHeld = 64 * 1024;

void writeAll(std::string_view line) {
  // One write for the whole text, so lines from several processes sharing
  // the descriptor do not interleave; retried only if cut short.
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

void writeToStderr(std::string_view line) {
  HeldLines& held = heldLines();
  std::lock_guard lock(held.mu);
  if (held.text.empty() && batchDepth == 0) {
    writeAll(line);
    return;
  }
  held.text.append(line);
  if (batchDepth > 0 && held.text.size() < kMaxHeld) return;
  writeAll(held.text);
  held.text.clear();
}

bool keptAsIs(unsigned char c) { return (c >= 0x20 && c != 0x7f) || c == '\t'; }

// Appends `text` with its line breaks and other control bytes written as
// escapes (a tab stays), so that one print is one line whatever the text
// carries: a peer's reply quoted in an error cannot pose as a line of its own.
void appendOnOneLine(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Most messages have no control byte at all: copy each plain run at once.
    std::size_t run = i;
    while (run < text.size() && keptAsIs(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    const auto c = static_cast<unsigned char>(text[run]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
    i = run + 1;
  }
}

}  // namespace

LogBatch::LogBatch() { ++batchDepth; }

LogBatch::~LogBatch() {
  --batchDepth;
  flush();
}

void LogBatch::flush() {
  HeldLines& held = heldLines();
  std::lock_guard lock(held.mu);
  if (held.text.empty()) return;
  writeAll(held.text);
  held.text.clear();
}

Logger::Logger() : Logger(writeToStderr, TimePoint::now) {}

Logger::Logger(Sink sink, std::function<TimePoint()> clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

void Logger::print(std::string_view message) {
  const TimePoint t = clock_();
  std::string line = prefix(t);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  appendOnOneLine(line, message);
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

std::string Logger::prefix(const TimePoint& t) {
  // A busy service logs many lines within the same second.
  thread_local int64_t cachedSeconds = 0;
  thread_local int32_t cachedOffset = 0;
  thread_local std::string cached;
  if (!cached.empty() && t.unixSeconds() == cachedSeconds && t.offsetSeconds() == cachedOffset) return cached;
  const TimePoint::Civil c = t.civil();
  cached = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
  cachedSeconds = t.unixSeconds();
  cachedOffset = t.offsetSeconds();
  return cached;
}

}  // namespace tolva
