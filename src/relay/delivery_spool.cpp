#include "relay/delivery_spool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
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
// webhook body, and a delivery names at most every registered URL.
constexpr std::size_t kMaxPayload = 8u << 20;
// A seen entry's record without its two texts.
constexpr std::size_t kSeenRecordFixed = kRecordHead + 1 + 8 + 2 + 2;

uint32_t crc32(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

void putLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t getLe(std::string_view in, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return v;
}

void appendRecord(std::string& out, std::string_view payload) {
  putLe(out, payload.size(), 4);
  putLe(out, crc32(payload), 4);
  out.append(payload);
}

std::size_t deliveryPayloadBytes(const std::vector<std::string>& urls, std::string_view label, std::size_t body) {
  std::size_t n = 1 + 8 + 8 + 4 + 4 + label.size() + body;
  for (const std::string& u : urls) n += 4 + u.size();
  return n;
}

void appendDeliveryRecord(std::string& out, uint64_t id, int64_t acceptedMs, const std::vector<std::string>& urls,
                          std::string_view label, std::string_view body) {
  std::string payload;
  payload.reserve(deliveryPayloadBytes(urls, label, body.size()));
  payload.push_back('B');
  putLe(payload, id, 8);
  putLe(payload, static_cast<uint64_t>(acceptedMs), 8);
  putLe(payload, urls.size(), 4);
  for (const std::string& u : urls) {
    putLe(payload, u.size(), 4);
    payload.append(u);
  }
  putLe(payload, label.size(), 4);
  payload.append(label);
  payload.append(body);
  appendRecord(out, payload);
}

void appendSeenRecord(std::string& out, const SeenEntry& e) {
  const std::string_view id = std::string_view(e.deliveryId).substr(0, kMaxDeliveryIdLength);
  const std::string_view key = std::string_view(e.contentKey).substr(0, kMaxContentKeyLength);
  std::string payload(1, 'S');
  putLe(payload, static_cast<uint64_t>(e.atMs), 8);
  putLe(payload, id.size(), 2);
  payload.append(id);
  putLe(payload, key.size(), 2);
  payload.append(key);
  appendRecord(out, payload);
}

void appendTargetRemoval(std::string& out, uint64_t id, std::size_t index) {
  std::string payload(1, 'R');
  putLe(payload, id, 8);
  putLe(payload, index, 4);
  appendRecord(out, payload);
}

void appendWholeRemoval(std::string& out, uint64_t id) {
  std::string payload(1, 'D');
  putLe(payload, id, 8);
  appendRecord(out, payload);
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

struct DecodedDelivery {
  int64_t acceptedMs = 0;
  std::vector<std::string> urls;
  std::vector<bool> waiting;
  std::size_t left = 0;
  std::string label;
  std::shared_ptr<const std::string> body;
};

struct Decoded {
  std::map<uint64_t, DecodedDelivery> deliveries;
  std::vector<SeenEntry> seen;
  uint64_t lastId = 0;
  std::size_t goodBytes = 0;  // the readable part, header included
};

// A bounds-checked reader over one payload.
struct Reader {
  std::string_view in;
  std::size_t at = 1;  // after the type byte
  bool ok = true;
  uint64_t le(int bytes) {
    if (!ok || in.size() - at < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    const uint64_t v = getLe(in, at, bytes);
    at += static_cast<std::size_t>(bytes);
    return v;
  }
  std::string_view take(uint64_t n) {
    if (!ok || in.size() - at < n) {
      ok = false;
      return {};
    }
    std::string_view v = in.substr(at, n);
    at += n;
    return v;
  }
  std::string_view rest() {
    std::string_view v = ok ? in.substr(at) : std::string_view{};
    at = in.size();
    return v;
  }
};

// One record's payload into `out`; false when it is not a record this
// version writes or reads.
bool decodeRecord(std::string_view payload, Decoded& out) {
  Reader r{payload};
  switch (payload[0]) {
    case 'B': {
      const uint64_t id = r.le(8);
      DecodedDelivery d;
      d.acceptedMs = static_cast<int64_t>(r.le(8));
      const uint64_t targets = r.le(4);
      if (!r.ok || targets == 0 || targets > payload.size()) return false;
      for (uint64_t i = 0; i < targets && r.ok; ++i) d.urls.emplace_back(r.take(r.le(4)));
      d.label = std::string(r.take(r.le(4)));
      d.body = std::make_shared<const std::string>(r.rest());
      if (!r.ok) return false;
      d.waiting.assign(d.urls.size(), true);
      d.left = d.urls.size();
      out.deliveries[id] = std::move(d);
      out.lastId = std::max(out.lastId, id);
      return true;
    }
    case 'A': {
      const uint64_t id = r.le(8);
      DecodedDelivery d;
      d.urls.emplace_back(r.take(r.le(4)));
      d.label = std::string(r.take(r.le(4)));
      d.body = std::make_shared<const std::string>(r.rest());
      if (!r.ok) return false;
      d.waiting = {true};
      d.left = 1;
      out.deliveries[id] = std::move(d);
      out.lastId = std::max(out.lastId, id);
      return true;
    }
    case 'R': {
      const uint64_t id = r.le(8);
      const uint64_t index = r.le(4);
      if (!r.ok || r.at != payload.size()) return false;
      auto it = out.deliveries.find(id);
      if (it != out.deliveries.end() && index < it->second.urls.size() && it->second.waiting[index]) {
        it->second.waiting[index] = false;
        if (--it->second.left == 0) out.deliveries.erase(it);
      }
      return true;
    }
    case 'D': {
      const uint64_t id = r.le(8);
      if (!r.ok || r.at != payload.size()) return false;
      out.deliveries.erase(id);
      return true;
    }
    case 'S': {
      SeenEntry e;
      e.atMs = static_cast<int64_t>(r.le(8));
      e.deliveryId = std::string(r.take(r.le(2)));
      e.contentKey = std::string(r.take(r.le(2)));
      if (!r.ok || r.at != payload.size()) return false;
      out.seen.push_back(std::move(e));
      return true;
    }
    default:
      return false;
  }
}

Decoded decodeSpool(std::string_view text) {
  Decoded out;
  std::size_t at = kHeader.size();
  out.goodBytes = at;
  while (text.size() - at >= kRecordHead) {
    const std::size_t length = getLe(text, at, 4);
    const auto crc = static_cast<uint32_t>(getLe(text, at + 4, 4));
    if (length == 0 || length > kMaxPayload || length > text.size() - at - kRecordHead) break;
    const std::string_view payload = text.substr(at + kRecordHead, length);
    if (crc32(payload) != crc) break;
    if (!decodeRecord(payload, out)) break;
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

void DeliverySpool::keepSeen(const SeenDeliveries* seen) {
  std::lock_guard lock(mu_);
  seen_ = seen;
}

SpoolContents DeliverySpool::open() {
  std::unique_lock lock(mu_);
  Result<std::optional<std::string>> read = readOwnFile(path_, limits_.maxFileBytes);
  std::optional<std::string> text;
  if (!read) {
    logger_.print("relay: spool: ignoring {}: {}; starting empty", path_, read.error().message());
  } else if (*read) {
    if ((*read)->substr(0, kHeader.size()) != kHeader) {
      logger_.print("relay: spool: ignoring {}: not a spool file; starting empty", path_);
    } else {
      text = std::move(**read);
    }
  }
  SpoolContents out;
  if (!text) {
    // Nothing to keep: a new file in its place.
    if (Status st = compactLocked(); !st) {
      needsRewrite_ = true;
      logger_.print("relay: {}; deliveries are refused until it can be written", st.error().message());
    }
    return out;
  }
  Decoded decoded = decodeSpool(*text);
  nextId_ = decoded.lastId + 1;
  liveRecordBytes_ = kHeader.size();
  for (auto& [id, d] : decoded.deliveries) {
    SpooledDelivery back{.id = id, .acceptedMs = d.acceptedMs, .label = d.label, .body = d.body};
    for (std::size_t i = 0; i < d.urls.size(); ++i) {
      if (d.waiting[i]) back.urls.push_back(d.urls[i]);
    }
    const std::size_t recordBytes = kRecordHead + deliveryPayloadBytes(d.urls, d.label, d.body->size());
    liveEntries_ += d.left;
    liveRecordBytes_ += recordBytes;
    live_.emplace(id, Live{.acceptedMs = d.acceptedMs, .urls = std::move(d.urls), .waiting = std::move(d.waiting),
                           .left = d.left, .label = std::move(d.label), .body = std::move(d.body),
                           .recordBytes = recordBytes});
    out.deliveries.push_back(std::move(back));
  }
  out.seen = std::move(decoded.seen);
  // Appends go on at the end of the readable part. The file is opened again
  // for writing, never through a link, and must still be a regular file.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd_);
    fd_ = -1;
    errno = EINVAL;
  }
  if (fd_ < 0) {
    needsRewrite_ = true;
    logger_.print("relay: spool: open {}: {}; deliveries are refused until it can be written", path_,
                   errnoText(errno));
    return out;
  }
  fileBytes_ = decoded.goodBytes;
  if (decoded.goodBytes < text->size()) {
    logger_.print("relay: spool: ignored a torn or damaged record at byte {} of {} ({} bytes dropped)",
                   decoded.goodBytes, path_, text->size() - decoded.goodBytes);
    // Cut it off, so that the next record follows a whole one.
    if (::ftruncate(fd_, static_cast<off_t>(decoded.goodBytes)) != 0 || !flushToDevice(fd_)) {
      needsRewrite_ = true;
      logger_.print("relay: spool: cut off the damaged end of {}: {}; deliveries are refused until it can be "
                     "written",
                     path_, errnoText(errno));
    }
  }
  ::lseek(fd_, static_cast<off_t>(fileBytes_), SEEK_SET);
  return out;
}

std::size_t DeliverySpool::liveBytesLocked() const {
  std::size_t bytes = liveRecordBytes_;
  if (seen_ != nullptr) bytes += seen_->textBytes() + seen_->size() * kSeenRecordFixed;
  return bytes;
}

Status DeliverySpool::compactLocked() {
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
  if (seen_ != nullptr) {
    for (const SeenEntry& e : seen_->snapshot()) appendSeenRecord(bytes, e);
  }
  // Each delivery keeps only the targets still waiting.
  std::map<uint64_t, std::vector<std::string>> waitingUrls;
  std::size_t recordBytes = kHeader.size();
  for (const auto& [id, e] : live_) {
    std::vector<std::string>& urls = waitingUrls[id];
    for (std::size_t i = 0; i < e.urls.size(); ++i) {
      if (e.waiting[i]) urls.push_back(e.urls[i]);
    }
    const std::size_t before = bytes.size();
    appendDeliveryRecord(bytes, id, e.acceptedMs, urls, e.label, *e.body);
    recordBytes += bytes.size() - before;
  }
  if (!writeAll(fd, bytes)) return failAndRemove("write");
  if (!flushToDevice(fd)) return failAndRemove("flush");
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return failAndRemove("rename");
  // The new file has the name now: appends go to it even if the directory
  // cannot be flushed.
  const bool dirFlushed = flushDirectoryOf(path_);
  const int err = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  fileBytes_ = bytes.size();
  liveRecordBytes_ = recordBytes;
  for (auto& [id, e] : live_) {
    e.urls = std::move(waitingUrls[id]);
    e.waiting.assign(e.urls.size(), true);
    e.recordBytes = kRecordHead + deliveryPayloadBytes(e.urls, e.label, e.body->size());
  }
  needsRewrite_ = false;
  if (!dirFlushed) return fail(fmt::format("spool: flush the directory of {}: {}", path_, errnoText(err)));
  return ok();
}

void DeliverySpool::maybeCompactLocked() {
  // While a flush runs, the appender that ran it compacts when it ends: a
  // remover (a delivery thread) never waits for the disk.
  if (flushing_ || fd_ < 0) return;
  const std::size_t live = liveBytesLocked();
  if (fileBytes_ < limits_.compactAfterBytes || fileBytes_ <= 2 * live) return;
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

Result<uint64_t> DeliverySpool::append(const std::vector<std::string>& urls, const std::string& label,
                                       std::shared_ptr<const std::string> body, const SeenEntry* seen,
                                       int64_t acceptedMs) {
  if (urls.empty() && seen == nullptr) return uint64_t{0};
  // Counted in before the lock is asked for, counted out under it just
  // before the last look at the removals: see remove().
  appenders_.fetch_add(1);
  std::unique_lock lock(mu_);
  Result<uint64_t> out = appendLocked(lock, urls, label, std::move(body), seen, acceptedMs);
  appenders_.fetch_sub(1);
  writeRemovalsLocked();
  return out;
}

Result<uint64_t> DeliverySpool::appendLocked(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& urls,
                                             const std::string& label, std::shared_ptr<const std::string> body,
                                             const SeenEntry* seen, int64_t acceptedMs) {
  if (fd_ < 0 || needsRewrite_) {
    // The start could not make the file whole (a full disk): try again now.
    flushed_.wait(lock, [&] { return !flushing_; });
    if (fd_ < 0 || needsRewrite_) {
      if (Status st = compactLocked(); !st) return fail(st.error());
    }
  }
  writeRemovalsLocked();
  std::string bytes;
  if (seen != nullptr) appendSeenRecord(bytes, *seen);
  uint64_t id = 0;
  std::size_t recordBytes = 0;
  if (!urls.empty()) {
    if (deliveryPayloadBytes(urls, label, body->size()) > kMaxPayload) {
      return fail(fmt::format("spool: an event of {} bytes is too large to keep", body->size()));
    }
    id = nextId_++;
    const std::size_t before = bytes.size();
    appendDeliveryRecord(bytes, id, acceptedMs, urls, label, *body);
    recordBytes = bytes.size() - before;
  }
  if (fileBytes_ + bytes.size() > limits_.maxFileBytes) {
    // Dead records may still take room: compact before refusing.
    flushed_.wait(lock, [&] { return !flushing_; });
    if (liveBytesLocked() < fileBytes_) {
      if (Status st = compactLocked(); !st) logger_.print("relay: {}", st.error().message());
    }
    if (fileBytes_ + bytes.size() > limits_.maxFileBytes) {
      return fail(fmt::format("spool: {} is full ({} bytes waiting)", path_, liveBytesLocked()));
    }
  }
  if (Status st = writeLocked(bytes); !st) return fail(st.error());
  if (id != 0) {
    live_.emplace(id, Live{.acceptedMs = acceptedMs, .urls = urls, .waiting = std::vector<bool>(urls.size(), true),
                           .left = urls.size(), .label = label, .body = std::move(body),
                           .recordBytes = recordBytes});
    liveRecordBytes_ += recordBytes;
    liveEntries_ += urls.size();
  }
  const std::shared_ptr<FlushGroup> mine = open_;
  while (!mine->done) {
    if (flushing_) {
      flushed_.wait(lock);
      continue;
    }
    flushing_ = true;
    std::shared_ptr<FlushGroup> group = std::exchange(open_, std::make_shared<FlushGroup>());
    const int fd = fd_;
    lock.unlock();
    const bool flushedOk = flushToDevice(fd);
    const int err = errno;
    lock.lock();
    flushing_ = false;
    group->done = true;
    if (!flushedOk) group->error = fmt::format("spool: flush {}: {}", path_, errnoText(err));
    writeRemovalsLocked();
    maybeCompactLocked();
    flushed_.notify_all();
  }
  if (!mine->error.empty()) {
    // Not acknowledged, so not kept: the forge sends the delivery again.
    if (id != 0) dropWholeLocked(id);
    return fail(mine->error);
  }
  return id;
}

void DeliverySpool::remove(uint64_t id, const std::string& url) {
  {
    std::lock_guard pending(removedMu_);
    removed_.emplace_back(id, url);
  }
  // While an append is under way (waiting for the lock, writing, or in its
  // flush) it writes every removal queued by then, this one included, before
  // it returns: it was queued before the count was seen above zero, and an
  // appender counts itself out only under the lock, just before that write.
  // So a delivery thread need not queue up for the lock behind the appenders
  // of a busy relay, and their writes carry many removals at once. Otherwise
  // the lock is taken, not tried: a removal left in the list when the holder
  // had already written its own would wait for the next append, and a
  // restart before it would deliver the event again. Removals queued
  // meanwhile are written together.
  if (appenders_.load() > 0) return;
  std::unique_lock lock(mu_);
  writeRemovalsLocked();
  maybeCompactLocked();
}

void DeliverySpool::dropWholeLocked(uint64_t id) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  liveRecordBytes_ -= it->second.recordBytes;
  liveEntries_ -= it->second.left;
  live_.erase(it);
  std::string bytes;
  appendWholeRemoval(bytes, id);
  if (fd_ < 0) return;
  if (Status st = writeLocked(bytes); !st) logger_.print("relay: {}", st.error().message());
}

void DeliverySpool::writeRemovalsLocked() {
  std::vector<std::pair<uint64_t, std::string>> removals;
  {
    std::lock_guard pending(removedMu_);
    removals.swap(removed_);
  }
  if (removals.empty()) return;
  std::string bytes;
  for (const auto& [id, url] : removals) {
    auto it = live_.find(id);
    if (it == live_.end()) continue;
    Live& e = it->second;
    for (std::size_t i = 0; i < e.urls.size(); ++i) {
      if (!e.waiting[i] || e.urls[i] != url) continue;
      e.waiting[i] = false;
      --e.left;
      --liveEntries_;
      appendTargetRemoval(bytes, id, i);
      break;
    }
    if (e.left == 0) {
      liveRecordBytes_ -= e.recordBytes;
      live_.erase(it);
    }
  }
  // A removal lost in a crash only means one more delivery: it is not flushed.
  if (bytes.empty() || fd_ < 0 || needsRewrite_) return;
  if (Status st = writeLocked(bytes); !st) logger_.print("relay: {}", st.error().message());
}

std::size_t DeliverySpool::liveDeliveries() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::size_t DeliverySpool::liveEntries() const {
  std::lock_guard lock(mu_);
  return liveEntries_;
}

std::size_t DeliverySpool::fileBytes() const {
  std::lock_guard lock(mu_);
  return fileBytes_;
}

}  // namespace tolva::relay
