// Accepted deliveries on disk until they are passed on. Each delivery the
// relay answers 200 for is one record: its encoded event (kept once, however
// many targets it has), the target URLs it matched when it was accepted, and
// the time it was accepted. The record is flushed to the device before the
// answer; concurrent appends share one flush. Each target that no longer
// waits for it (delivered, or its registration is gone) is noted with a small
// removal record (not waited for: after a crash the event is only delivered
// again); once no target waits, the delivery is gone. The deliveries seen
// lately (by delivery id and content key) are written in the same flush, so a
// restart still recognises a delivery the forge sends again. At start the
// deliveries still waiting are read back in the order they were accepted.
//
// The file: an 8-byte header, then records of a 4-byte payload length and a
// 4-byte CRC-32 of the payload (both little-endian) and the payload. Payloads:
//   'B' id(8) accepted-ms(8) targets(4) {url-length(4) url}... label-length(4) label body
//                                                            a delivery
//   'R' id(8) target-index(4)                                one target no longer waits
//   'S' at-ms(8) id-length(2) id key-length(2) key           a delivery seen
//   'D' id(8)                                                the delivery removed whole
//   'A' id(8) url-length(4) url label-length(4) label body   a delivery to one target
//                                                            (files of earlier versions)
// A record cut short or failing its checksum (a power cut in the middle of an
// append) ends the readable part; it and whatever follows are ignored with a
// log line and cut off. When the dead records outweigh the live ones, the
// live ones are written to a new file that replaces the old one in one step.
//
// Memory: the spool holds each waiting body once (the delivery queues share
// it), so the file's bound is also the bound of the bodies held in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "relay/seen_deliveries.h"
#include "support/error.h"
#include "support/logger.h"

namespace tolva::relay {

struct SpoolLimits {
  // The file never grows past this; an append that would is refused.
  std::size_t maxFileBytes = 256u << 20;
  // Compaction starts once the file is at least this long and its dead
  // records outweigh the live ones.
  std::size_t compactAfterBytes = 1u << 20;
};

struct SpooledDelivery {
  uint64_t id = 0;
  int64_t acceptedMs = 0;         // Unix milliseconds
  std::vector<std::string> urls;  // the targets still waiting, in the order matched
  std::string label;
  std::shared_ptr<const std::string> body;
};

struct SpoolContents {
  std::vector<SpooledDelivery> deliveries;  // in the order accepted
  std::vector<SeenEntry> seen;              // oldest first
};

class DeliverySpool {
 public:
  DeliverySpool(std::string path, Logger& logger, SpoolLimits limits = {});
  ~DeliverySpool();
  DeliverySpool(const DeliverySpool&) = delete;
  DeliverySpool& operator=(const DeliverySpool&) = delete;

  const std::string& path() const { return path_; }

  // Reads the file and returns what still waits, and keeps appending to it.
  // A missing file is an empty start. A file that is not this user's own
  // regular file, or writable by others, or has no spool header, is logged
  // ("relay: spool: ignoring ...") and replaced. A torn last record is cut
  // off. What cannot be written now (a full disk) is logged and tried again
  // by the next append: opening never fails over the disk.
  SpoolContents open();

  // The window whose entries a compaction keeps (they count as live bytes).
  void keepSeen(const SeenDeliveries* seen);

  // Appends one delivery for `urls` (and the entry `seen`, when given) and
  // returns its id once it is on the device. An empty `urls` with a `seen`
  // entry writes only the entry (id 0). Fails (and keeps nothing) when the
  // spool would outgrow its bound, or cannot be written or flushed.
  Result<uint64_t> append(const std::vector<std::string>& urls, const std::string& label,
                          std::shared_ptr<const std::string> body, const SeenEntry* seen = nullptr,
                          int64_t acceptedMs = 0);
  // Notes that `url` no longer waits for delivery `id`. Unknown ones are
  // ignored. While an append is under way, that appender writes the note
  // before it returns; the caller does not wait for the lock.
  void remove(uint64_t id, const std::string& url);

  std::size_t liveDeliveries() const;  // deliveries with a target waiting
  std::size_t liveEntries() const;     // (delivery, target) pairs waiting
  std::size_t fileBytes() const;

 private:
  struct Live {
    int64_t acceptedMs = 0;
    std::vector<std::string> urls;  // as written in the current file
    std::vector<bool> waiting;
    std::size_t left = 0;
    std::string label;
    std::shared_ptr<const std::string> body;
    std::size_t recordBytes = 0;
  };

  // Writes the live records to a new file and puts it in the old one's place
  // (lock held, no flush running).
  Status compactLocked();
  Result<uint64_t> appendLocked(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& urls,
                                const std::string& label, std::shared_ptr<const std::string> body,
                                const SeenEntry* seen, int64_t acceptedMs);
  void maybeCompactLocked();
  std::size_t liveBytesLocked() const;
  Status writeLocked(const std::string& bytes);
  // Writes the removals that remove() left.
  void writeRemovalsLocked();
  void dropWholeLocked(uint64_t id);

  const std::string path_;
  Logger& logger_;
  const SpoolLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable flushed_;
  int fd_ = -1;
  bool needsRewrite_ = false;  // the file could not be made whole at start
  const SeenDeliveries* seen_ = nullptr;
  std::map<uint64_t, Live> live_;
  std::size_t liveRecordBytes_ = 0;  // header and live delivery records
  std::size_t liveEntries_ = 0;
  std::size_t fileBytes_ = 0;
  uint64_t nextId_ = 1;
  // Group commit: the appends written while no flush runs join the open
  // group; the next flush takes it whole and answers all of them.
  struct FlushGroup {
    bool done = false;
    std::string error;  // empty: flushed
  };
  std::shared_ptr<FlushGroup> open_;
  bool flushing_ = false;  // under mu_: a flush runs
  // Appends under way: counted in before mu_ is asked for, counted out
  // under it before their last write of the removals. Read without it by
  // remove(): while it is above zero, an appender writes what remove()
  // queued.
  std::atomic<std::size_t> appenders_{0};

  std::mutex removedMu_;  // after mu_ when both are held
  std::vector<std::pair<uint64_t, std::string>> removed_;  // removals not yet written
};

}  // namespace tolva::relay
