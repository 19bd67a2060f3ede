/*
 * Keeps accepted events in an append-only file until they are delivered. open() must come first:
 * it reads the live entries back and rewrites the file with just those. append() writes entries,
 * adds them to live_ and waits until a flush covers them, one appender flushing for the whole
 * group; remove() queues an id whose removal record is written under mu_. fileBytes_ and
 * liveBytes_ track how much of the file is dead, which decides when compactLocked() replaces it.
 */
#include "relay/delivery_spool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <boost/crc.hpp>
#include <fmt/format.h>

#include "support/atomic_file.h"
#include "support/file_path.h"
#include "support/own_file.h"
#include "support/system_error.h"

namespace tolva::relay {
namespace {

constexpr std::string_view kHeader = "tolvasp1";
constexpr std::size_t kRecordHead = 8;
// The largest payload a record may announce: an event is at most about a
// webhook body, and the URL and label are short.
constexpr std::size_t kMaxPayload = 4u << 20;

uint32_t crc32(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

// Low byte first on any machine: 300 is stored as 2c 01 00 00.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t getLe(std::string_view in, std::size_t at, int bytes) {
  uint64_t v = 0;
  // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the
  // higher ones.
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

// The checksum covers the payload alone; a damaged length shows up because the checksum is then
// taken over the wrong bytes.
void appendRecord(std::string& out, std::string_view payload) {
  putU32(out, static_cast<uint32_t>(payload.size()));
  putU32(out, crc32(payload));
  out.append(payload);
}

// The body has no length of its own; it is whatever follows the label. A 20-byte URL, 5-byte label
// and 100-byte body give a payload of 142 bytes and a record of 150. open() works out the same
// size by hand, so the two must change together.
std::string entryRecord(uint64_t id, std::string_view url, std::string_view label, std::string_view body) {
  std::string payload;
  payload.reserve(1 + 8 + 4 + url.size() + 4 + label.size() + body.size());
  payload.push_back('A');
  putU64(payload, id);
  putU32(payload, static_cast<uint32_t>(url.size()));
  payload.append(url);
  putU32(payload, static_cast<uint32_t>(label.size()));
  payload.append(label);
  payload.append(body);
  std::string out;
  appendRecord(out, payload);
  return out;
}

// 17 bytes in the file: the 8-byte record head, the tag and the id.
std::string removalRecord(uint64_t id) {
  std::string payload(1, 'D');
  putU64(payload, id);
  std::string out;
  appendRecord(out, payload);
  return out;
}

// A rename is durable only once the directory holding the name is flushed. errno is saved across
// close(), so the caller can report why the flush failed.
bool flushDirectoryOf(const std::string& path) {
  int dir = ::open(pathDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool flushed = flushToDevice(dir);
  const int err = errno;
  ::close(dir);
  errno = err;
  return flushed;
}

// write() may take only part of the bytes, so the loop goes on with the rest. On false, errno is
// that of the failed write, and some bytes may already be in the file.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Decoded {
  std::map<uint64_t, SpooledEntry> entries;
  uint64_t lastId = 0;
  std::size_t goodBytes = 0;  // the readable part, header included
};

// Expects the caller to have checked the header. Stops at the first record that does not make
// sense, since without a valid length there is no telling where the next one starts.
Decoded decodeSpool(std::string_view text) {
  Decoded out;
  std::size_t at = kHeader.size();
  out.goodBytes = at;
  while (text.size() - at >= kRecordHead) {
    const std::size_t length = getLe(text, at, 4);
    const auto crc = static_cast<uint32_t>(getLe(text, at + 4, 4));
    // The loop condition guarantees a whole record head, so the subtraction cannot wrap. A length
    // of 0 is refused because payload[0] is read below.
    if (length == 0 || length > kMaxPayload || length > text.size() - at - kRecordHead) break;
    const std::string_view payload = text.substr(at + kRecordHead, length);
    if (crc32(payload) != crc) break;
    if (payload[0] == 'A' && payload.size() >= 1 + 8 + 4) {
      const uint64_t id = getLe(payload, 1, 8);
      const std::size_t urlLength = getLe(payload, 9, 4);
      // 13 bytes are the tag, id and URL length. For a 20-byte URL the label length is at 33 and
      // the label at 37; each length is checked before the bytes it covers are read.
      if (payload.size() - 13 < urlLength + 4) break;
      const std::size_t labelLength = getLe(payload, 13 + urlLength, 4);
      const std::size_t labelAt = 13 + urlLength + 4;
      if (payload.size() - labelAt < labelLength) break;
      SpooledEntry e{.id = id,
                     .url = std::string(payload.substr(13, urlLength)),
                     .label = std::string(payload.substr(labelAt, labelLength)),
                     .body = std::make_shared<const std::string>(payload.substr(labelAt + labelLength))};
      out.entries[id] = std::move(e);
      // Removed entries count as well, so new ids are above every id read from the file.
      out.lastId = std::max(out.lastId, id);
    } else if (payload[0] == 'D' && payload.size() == 1 + 8) {
      out.entries.erase(getLe(payload, 1, 8));
    } else {
      break;
    }
    at += kRecordHead + length;
    out.goodBytes = at;
  }
  return out;
}

}  // namespace

DeliverySpool::DeliverySpool(std::string path, Logger& logger, SpoolLimits limits)
    : path_(std::move(path)), logger_(logger), limits_(limits), open_(std::make_shared<FlushGroup>()) {}

// An appender may be flushing fd_ with the lock open, so the file must not be closed until it has
// finished.
DeliverySpool::~DeliverySpool() {
  std::unique_lock lock(mu_);
  flushed_.wait(lock, [&] { return !flushing_; });
  writeRemovalsLocked();
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<SpooledEntry>> DeliverySpool::open() {
  std::unique_lock lock(mu_);
  Result<std::optional<std::string>> read = readOwnFile(path_, limits_.maxFileBytes);
  std::string text;
  if (!read) {
    // An unreadable spool does not stop the start; compactLocked() below puts a new file in its
    // place.
    logger_.print("relay: spool: ignoring {}: {}; starting empty", path_, read.error().message());
  } else if (*read) {
    text = std::move(**read);
    if (text.substr(0, kHeader.size()) != kHeader) {
      logger_.print("relay: spool: ignoring {}: not a spool file; starting empty", path_);
      text.clear();
    }
  }
  std::vector<SpooledEntry> out;
  if (!text.empty()) {
    Decoded decoded = decodeSpool(text);
    if (decoded.goodBytes < text.size()) {
      logger_.print("relay: spool: ignored a torn or damaged record at byte {} of {} ({} bytes dropped)",
                     decoded.goodBytes, path_, text.size() - decoded.goodBytes);
    }
    nextId_ = decoded.lastId + 1;
    // The map is ordered by id, and ids are given out in rising order, so this is the order of
    // acceptance. live_ gets its copy first, because the entry is then moved to the result; both
    // share the body.
    for (auto& [id, e] : decoded.entries) {
      const std::size_t recordBytes = kRecordHead + 1 + 8 + 4 + e.url.size() + 4 + e.label.size() + e.body->size();
      live_.emplace(id, Live{e.url, e.label, e.body, recordBytes});
      liveBytes_ += recordBytes;
      out.push_back(std::move(e));
    }
  }
  if (Status st = compactLocked(); !st) return fail(st.error());
  return out;
}

Status DeliverySpool::compactLocked() {
  // In the same directory as the spool, because rename() replaces a file in one step only within a
  // file system.
  std::string tmp = path_ + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("spool: create {}: {}", path_ + ".tmp-*", errnoText(errno)));
  auto failAndRemove = [&](const char* op) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(fmt::format("spool: {} {}: {}", op, tmp, errnoText(err)));
  };
  if (::fchmod(fd, 0600) != 0) return failAndRemove("chmod");
  std::string bytes(kHeader);
  for (const auto& [id, e] : live_) bytes += entryRecord(id, e.url, e.label, *e.body);
  if (!writeAll(fd, bytes)) return failAndRemove("write");
  // Flushed before the rename; otherwise a power cut could leave the spool's name on a file whose
  // contents never reached the disk. Up to the rename, a failure leaves the old file in use.
  if (!flushToDevice(fd)) return failAndRemove("flush");
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return failAndRemove("rename");
  // The new file has the name now: appends go to it even if the directory
  // cannot be flushed.
  const bool dirFlushed = flushDirectoryOf(path_);
  const int err = errno;
  if (fd_ >= 0) ::close(fd_);
  // The descriptor stands at the end of what was just written, so later writes append. Closing the
  // old one is why no flush may be running here.
  fd_ = fd;
  fileBytes_ = bytes.size();
  // The new file holds the header and live entries and nothing else, so both counts are equal
  // again.
  liveBytes_ = fileBytes_;
  if (!dirFlushed) return fail(fmt::format("spool: flush the directory of {}: {}", path_, errnoText(err)));
  return ok();
}

void DeliverySpool::maybeCompactLocked() {
  // While a flush runs, the appender that ran it compacts when it ends: a
  // remover (a delivery thread) never waits for the disk.
  if (flushing_ || fd_ < 0) return;
  // With 3 MiB in the file and 1 MiB live, the 2 MiB of dead records trigger a rewrite; at 1.5 MiB
  // live they do not yet. Removal records count as dead too.
  if (fileBytes_ < limits_.compactAfterBytes || fileBytes_ - liveBytes_ <= liveBytes_) return;
  if (Status st = compactLocked(); !st) logger_.print("relay: {}", st.error().message());
}

Status DeliverySpool::writeLocked(const std::string& bytes) {
  if (writeAll(fd_, bytes)) {
    // Counts only complete writes, so on failure it still marks the end of the last whole record,
    // where the file is cut.
    fileBytes_ += bytes.size();
    return ok();
  }
  const int err = errno;
  // Cut off what part of the record made it, so that later records follow a
  // whole one.
  if (::ftruncate(fd_, static_cast<off_t>(fileBytes_)) == 0) ::lseek(fd_, static_cast<off_t>(fileBytes_), SEEK_SET);
  return fail(fmt::format("spool: write {}: {}", path_, errnoText(err)));
}

Result<std::vector<uint64_t>> DeliverySpool::append(const std::vector<std::string>& urls, const std::string& label,
                                                    std::shared_ptr<const std::string> body) {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return fail("spool: not open");
  if (urls.empty()) return std::vector<uint64_t>{};
  // Brings liveBytes_ up to date before the check for room below.
  writeRemovalsLocked();
  std::vector<uint64_t> ids;
  std::vector<std::size_t> sizes;
  std::string bytes;
  for (const std::string& url : urls) {
    const std::size_t before = bytes.size();
    // Ids are used up even if the append is refused later; gaps do no harm. The same URL given
    // twice gets two ids and two entries.
    ids.push_back(nextId_++);
    bytes += entryRecord(ids.back(), url, label, *body);
    sizes.push_back(bytes.size() - before);
  }
  if (sizes.front() - kRecordHead > kMaxPayload) {
    return fail(fmt::format("spool: an event of {} bytes is too large to keep", body->size()));
  }
  if (fileBytes_ + bytes.size() > limits_.maxFileBytes) {
    // Removed entries may still take room: compact before refusing.
    flushed_.wait(lock, [&] { return !flushing_; });
    if (liveBytes_ < fileBytes_) {
      if (Status st = compactLocked(); !st) logger_.print("relay: {}", st.error().message());
    }
    if (fileBytes_ + bytes.size() > limits_.maxFileBytes) {
      return fail(fmt::format("spool: {} is full ({} bytes waiting)", path_, liveBytes_));
    }
  }
  if (Status st = writeLocked(bytes); !st) return fail(st.error());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    live_.emplace(ids[i], Live{urls[i], label, body, sizes[i]});
    liveBytes_ += sizes[i];
  }
  // Taken under the same lock as the write. A flush already running may have missed these bytes,
  // so they belong to the open group, which the next flush takes.
  const std::shared_ptr<FlushGroup> mine = open_;
  while (!mine->done) {
    // If B and C write while A flushes, both join the open group. When A is done, one of them
    // flushes once for both and the other finds its group done.
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    flushing_ = true;
    // A fresh group is opened before the lock is let go, so that appends made during this flush
    // wait for the next one.
    std::shared_ptr<FlushGroup> group = std::exchange(open_, std::make_shared<FlushGroup>());
    const int fd = fd_;
    lock.unlock();
    const bool flushedOk = flushToDevice(fd);
    const int err = errno;
    lock.lock();
    flushing_ = false;
    group->done = true;
    if (!flushedOk) group->error = fmt::format("spool: flush {}: {}", path_, errnoText(err));
    // Catches up on what remove() and maybeCompactLocked() put off while the flush ran.
    writeRemovalsLocked();
    maybeCompactLocked();
    flushed_.notify_all();
  }
  // A failed flush fails every append in the group, and each takes back its own entries.
  if (!mine->error.empty()) {
    // Not acknowledged, so not kept: the forge sends the delivery again.
    writeRemovalsLocked(ids);
    return fail(mine->error);
  }
  writeRemovalsLocked();
  return ids;
}

void DeliverySpool::remove(uint64_t id) {
  {
    // Released before mu_ is tried, which keeps the lock order: removedMu_ may be taken under mu_,
    // not the other way round.
    std::lock_guard pending(removedMu_);
    removed_.push_back(id);
  }
  // A delivery thread never waits behind the appenders: whoever holds the
  // lock writes the removals before letting it go.
  std::unique_lock lock(mu_, std::try_to_lock);
  // The id stays in removed_ until a later writeRemovalsLocked() takes it.
  if (!lock.owns_lock()) return;
  writeRemovalsLocked();
  maybeCompactLocked();
}

void DeliverySpool::writeRemovalsLocked() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard pending(removedMu_);
    ids.swap(removed_);
  }
  writeRemovalsLocked(ids);
}

void DeliverySpool::writeRemovalsLocked(const std::vector<uint64_t>& ids) {
  if (ids.empty() || fd_ < 0) return;
  std::string bytes;
  for (uint64_t id : ids) {
    auto it = live_.find(id);
    // Unknown or already removed ids write nothing, so a repeated removal does not lower
    // liveBytes_ twice.
    if (it == live_.end()) continue;
    liveBytes_ -= it->second.recordBytes;
    // The entry leaves live_ even if the write below fails. It may then be delivered again after a
    // restart, unless a compaction has rewritten the file by then.
    live_.erase(it);
    bytes += removalRecord(id);
  }
  // A removal lost in a crash only means one more delivery: it is not flushed.
  if (bytes.empty()) return;
  if (Status st = writeLocked(bytes); !st) logger_.print("relay: {}", st.error().message());
}

std::size_t DeliverySpool::liveEntries() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::size_t DeliverySpool::fileBytes() const {
  std::lock_guard lock(mu_);
  return fileBytes_;
}

}  // namespace tolva::relay
