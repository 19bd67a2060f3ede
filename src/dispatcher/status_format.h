// What `dispatcher status` shows: the slots and the queue as a table for a
// terminal, or as one JSON document for scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/time_point.h"

namespace tolva::dispatcher {

// Whether a slot's listener answers as that slot.
enum class ListenerCheck { kAnswers, kOtherSlot, kUnreachable };

struct SlotRow {
  std::string name;
  std::string url;
  std::string status;  // "free" or "busy"
  std::string repo;
  int64_t issue = 0;
  TimePoint assignedAt;  // zero when not assigned
  int64_t openedPr = 0;
  ListenerCheck listener = ListenerCheck::kUnreachable;
  std::string listenerDetail;  // the other slot's name, or why it is unreachable
};

struct QueueRow {
  std::string repo;
  int64_t issue = 0;
  std::string user;
  std::string intent;
  std::string title;  // shown by the status page only
};

struct StatusView {
  std::vector<SlotRow> slots;  // in name order
  std::vector<QueueRow> queue;  // oldest first
  // Requests the dispatcher caught up from Forgejo since it started, when it
  // says.
  std::optional<int64_t> caughtUp;
};

struct TableStyle {
  std::size_t width = 80;  // columns of the terminal; every line fits in it
  bool colour = false;
};

// "5s", "12m", "3h 04m", "2d 5h": how long ago `at` was, seen from `now`.
std::string agoText(const TimePoint& at, const TimePoint& now);

// The slot table, then the queue, then "Caught up N since start" when the
// view has the count. Texts from events are made safe for a
// terminal (control characters become spaces or U+FFFD) and long ones are cut
// with "…" so that no line is wider than the style's width. Led by the line
// "Catch-up from Forgejo: caught up N since start" when the view has it.
std::string formatStatusTable(const StatusView& view, const TimePoint& now, const TableStyle& style);

// {"slots":[...],"queue":[...]}, compact, with a newline; "caught_up" after
// them when the view has it.
std::string formatStatusJson(const StatusView& view);

// The status page's document: the same members, led by the dispatcher's time
// ("now"), each slot with its SINCE cell as the table shows it ("since", "-"
// when not busy) and each queued request with its title.
std::string formatStatusPageJson(const StatusView& view, const TimePoint& now);

}  // namespace tolva::dispatcher
