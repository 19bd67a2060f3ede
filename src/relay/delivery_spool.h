// Accepted deliveries on disk until they are passed on. Every (event, target)
// that the relay answers 200 for is appended to the spool file and flushed to
// the device before the answer; concurrent appends share one flush. Once the
// event is delivered to the target, or dropped, a removal is appended (not
// waited for: after a crash the event is only delivered again). At start the
// entries still waiting are read back in the order they were accepted.
//
// The file: an 8-byte header, then records of a 4-byte payload length and a
// 4-byte CRC-32 of the payload (both little-endian) and the payload. Payloads:
//   'A' id(8) url-length(4) url label-length(4) label body   an entry
//   'D' id(8)                                                 its removal
// A record cut short or failing its checksum (a power cut in the middle of an
// append) ends the readable part; it and whatever follows are ignored with a
// log line. When the removed entries outweigh the live ones, the live ones
// are written to a new file that replaces the old one in one step.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/logger.h"

namespace tolva::relay {

struct SpoolLimits {
  // The file never grows past this; an append that would is refused.
  std::size_t maxFileBytes = 256u << 20;
  // Compaction starts once the file is at least this long and its removed
  // entries outweigh the live ones.
  std::size_t compactAfterBytes = 1u << 20;
};

struct SpooledEntry {
  uint64_t id = 0;
  std::string url;
  std::string label;
  std::shared_ptr<const std::string> body;
};

class DeliverySpool {
 public:
  DeliverySpool(std::string path, Logger& logger, SpoolLimits limits = {});
  ~DeliverySpool();
  DeliverySpool(const DeliverySpool&) = delete;
  DeliverySpool& operator=(const DeliverySpool&) = delete;

  const std::string& path() const { return path_; }

  // Reads the file and returns its live entries in the order they were
  // appended, then replaces it with a file holding only them. A missing file
  // is an empty start. A file that is not this user's own regular file, or
  // writable by others, or has no spool header, is logged ("relay: spool:
  // ignoring ...") and replaced. Fails when the new file cannot be written.
  Result<std::vector<SpooledEntry>> open();

  // Appends one entry per URL for the same event and returns their ids once
  // they are on the device. Fails (and keeps nothing) when the spool is not
  // open, would outgrow its bound, or cannot be written or flushed.
  Result<std::vector<uint64_t>> append(const std::vector<std::string>& urls, const std::string& label,
                                       std::shared_ptr<const std::string> body);
  // Notes that an entry is no longer waiting. Unknown ids are ignored.
  void remove(uint64_t id);

  std::size_t liveEntries() const;
  std::size_t fileBytes() const;

 private:
  struct Live {
    std::string url;
    std::string label;
    std::shared_ptr<const std::string> body;
    std::size_t recordBytes = 0;
  };

  // Writes the live entries to a new file and puts it in the old one's place
  // (lock held, no flush running).
  Status compactLocked();
  void maybeCompactLocked();
  Status writeLocked(const std::string& bytes);
  // Writes the removals that remove() left, or those of `ids`.
  void writeRemovalsLocked();
  void writeRemovalsLocked(const std::vector<uint64_t>& ids);

  const std::string path_;
  Logger& logger_;
  const SpoolLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable flushed_;
  int fd_ = -1;
  std::map<uint64_t, Live> live_;
  std::size_t liveBytes_ = 0;  // header and live records
  std::size_t fileBytes_ = 0;
  uint64_t nextId_ = 1;
  // Group commit: the appends written while no flush runs join the open
  // group; the next flush takes it whole and answers all of them.
  struct FlushGroup {
    bool done = false;
    std::string error;  // empty: flushed
  };
  std::shared_ptr<FlushGroup> open_;
  bool flushing_ = false;

  std::mutex removedMu_;  // after mu_ when both are held
  std::vector<uint64_t> removed_;  // removals not yet written
};

}  // namespace tolva::relay
