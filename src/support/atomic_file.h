// Whole-file replacement that survives a crash and a power cut: the new bytes
// are on disk before they take the old file's name, and the name change is on
// disk before the call returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tolva {

// Writes `bytes` to `path` with permission bits `mode`, through a temporary
// file made exclusively (mkstemp) beside it, which is removed when anything
// before the rename fails. Errors: "write failed: ...", "rename failed: ..."
// or "sync failed: ..." (the rename happened, its durability is unknown),
// with the system's reason.
Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode);
// The same for bytes given as pieces, written in order.
Status writeFileAtomically(const std::string& path, const std::vector<std::string_view>& pieces, unsigned mode);

// Flushes an open file's data and metadata to the device: F_FULLFSYNC where
// the system has it (macOS, where fsync leaves the data in the drive's cache),
// else fsync. False with errno set on failure.
bool flushToDevice(int fd);

unsigned processUmask();

}  // namespace tolva
