// The wakeup listener's WAKEUP lines on their way out: a bounded queue and a
// thread of its own that writes them, so that a request is answered without
// waiting for the disk or for whoever reads standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tolva::agent {

// How much may wait in the queue. A line is always taken when the queue is
// empty, even one larger than maxBytes on its own.
struct WakeupWriterLimits {
  std::size_t maxLines = 8192;
  std::size_t maxBytes = 16u << 20;  // 16 MiB of lines
  // Under a stream of lines, at most one write per this time: the lines that
  // come meanwhile go out together. A line after a quiet spell of at least
  // this long is written at once.
  std::chrono::microseconds gatherTime{500};
};

class WakeupWriter {
 public:
  // What happens to a line that finds the queue full.
  enum class WhenFull {
    // It waits for room: the log file is the session's durable record, so no
    // line is given up while the file takes writes. A slow disk slows the
    // callers down instead (back-pressure).
    kWait,
    // It is dropped and counted: standard output may be a pipe that nobody
    // reads any more, which must neither stall the listener nor make it grow.
    // The first drop is warned at once (unless standard error goes to the
    // same place), the count once lines flow again or at the end.
    kDrop,
  };
  using Warner = std::function<void(std::string_view line)>;

  // Writes to `fd` (not owned; it must stay open until the writer is gone).
  // `name` names the destination in warnings ("/tmp/wakeup-x.log",
  // "standard output"). `endsMidLine`: the destination's last line is
  // unfinished (see LogFile::endsMidLine); the first write then begins with
  // a line break.
  WakeupWriter(int fd, std::string name, WhenFull whenFull, Warner warn, WakeupWriterLimits limits = {},
               bool endsMidLine = false);
  // Drains the queue (see drain) and stops the thread.
  ~WakeupWriter();
  WakeupWriter(const WakeupWriter&) = delete;
  WakeupWriter& operator=(const WakeupWriter&) = delete;

  // Queues one whole line ("...\n") without ever waiting. Returns false, and
  // leaves `line` as it was, only when the queue is full (or other lines wait
  // for room) and full means waiting: the caller then calls write() where it
  // may wait. With kDrop it always returns true.
  bool tryWrite(std::string&& line);
  // Queues one whole line, waiting for room when full means waiting. Lines
  // that wait enter the queue in the order they came.
  void write(std::string line);

  // Writes what is queued and stops the thread; lines offered later are not
  // written. With kWait this waits as long as the writes take. With kDrop it
  // waits at most `limit`: a reader that stopped reading gets the remainder
  // never, and the count of what was left unwritten is warned.
  void drain(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Shared;
  static void run(const std::shared_ptr<Shared>& shared, bool atLineStart);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolva::agent
