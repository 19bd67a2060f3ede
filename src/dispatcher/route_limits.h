// How much body the dispatcher's routes read.
#pragma once

#include <cstddef>

namespace tolva::dispatcher {

// Events and broadcast messages: the first 64 KiB are read, the rest is left
// (a cut message is invalid JSON, 400).
inline constexpr std::size_t kMessageBodyLimit = 64 * 1024;
// Slot reports are small; more is answered 413.
inline constexpr std::size_t kReportBodyLimit = 16 * 1024;

}  // namespace tolva::dispatcher
