// Reading a file that only this user may have written: a state file in a
// directory that others might reach.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "support/error.h"

namespace tolva {

// The whole file, or nothing when there is no file at `path`. Opening never
// follows a link and never blocks (a FIFO planted at the path); the file must
// be a regular file owned by this user, writable by nobody else, and at most
// `maxBytes` long. Errors say why not: "it is a symbolic link", "not a
// regular file", "owned by uid N, not by uid M", "writable by group or others
// (mode 0666)", "larger than N bytes", or the system's reason ("open PATH:
// ..." or "read PATH: ..."), after which `*unreadable`, when given, is true.
Result<std::optional<std::string>> readOwnFile(const std::string& path, std::size_t maxBytes,
                                               bool* unreadable = nullptr);

// The whole file at `path` (links followed), or nothing when there is no
// file there; a file longer than `maxBytes`, a directory or a read failure
// is an error ("larger than N bytes", "open PATH: ...", "read PATH: ...").
Result<std::optional<std::string>> readFile(const std::string& path, std::size_t maxBytes);

}  // namespace tolva
