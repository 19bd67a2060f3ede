// The standard logger: each line prefixed with the local "YYYY/MM/DD HH:MM:SS "
// and written to standard error in one write.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/time_point.h"

namespace tolva {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Writes to file descriptor 2 (see LogBatch).
  Logger();
  // For tests: lines go to `sink`; `clock` gives the time stamp.
  Logger(Sink sink, std::function<TimePoint()> clock);

  // Adds the prefix and a newline. The message is one line: line breaks and
  // other control bytes in it are written as escapes ("\n", "\r", "\x1b").
  void print(std::string_view message);
  // The same for a line in fmt's format syntax ("slot {} is {}").
  template <class... Args>
    requires(sizeof...(Args) > 0)
  void print(fmt::format_string<Args...> f, Args&&... args) {
    print(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }

  // "2025/03/01 09:15:02 " for a time in its own offset.
  static std::string prefix(const TimePoint& t);

 private:
  Sink sink_;
  std::function<TimePoint()> clock_;
  std::mutex mu_;
};

// Holds back the lines that this thread writes to descriptor 2 through a
// Logger until flush() or the end of the scope, so that a thread serving many
// requests in a row writes their lines with one system call. Order is kept:
// a line written meanwhile by another thread goes out after those held back.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
  void flush();
};

}  // namespace tolva
