/*
 * Turns a StatusView into text, either a table for a terminal or one JSON document. For the table,
 * formatStatusTable adds one cell per row to each Column, and layout then measures the columns,
 * narrows them to the terminal, and cuts and colours each cell as it joins the lines. Both JSON
 * functions go through writeStatus, where a Form picks the members and their order. The current
 * time comes in as an argument and nothing is kept between calls, so the same input gives the same
 * text.
 */
#include "dispatcher/status_format.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/json_writer.h"
#include "support/terminal_text.h"

namespace tolva::dispatcher {
namespace {

// Gives "-" only when both parts are missing: repo "a/b" with issue 0 still gives "a/b#0".
std::string issueText(const std::string& repo, int64_t issue) {
  return issue == 0 && repo.empty() ? std::string("-") : fmt::format("{}#{}", repo, issue);
}

// Colours by meaning; none when the style has no colour.
enum class Tone { kPlain, kGood, kBusy, kBad, kDim };

// The escape codes add bytes but no columns on the screen, so text has to be measured and cut
// before it is painted. kDim is the last case of the chain and gets code 2.
std::string paint(const std::string& text, Tone tone, bool colour) {
  if (!colour || tone == Tone::kPlain) return text;
  const char* code = tone == Tone::kGood ? "32" : tone == Tone::kBusy ? "33" : tone == Tone::kBad ? "31" : "2";
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

struct Column {
  std::vector<TerminalCell> cells;  // the heading first
  // One tone per cell at the same index, the heading's included, though layout paints the heading
  // dim whatever its tone.
  std::vector<Tone> tones;
  std::size_t width = 0;
  bool shrinks = false;  // gives way when the line is too wide
};

// Lays out the columns, two spaces apart (one when that is too wide), within
// `width`: the columns that shrink give up space from the last one backwards,
// each keeping at least four columns; a line still too wide is cut at the end.
std::string layout(std::vector<Column> columns, const TableStyle& style) {
  for (auto& c : columns) {
    for (const TerminalCell& cell : c.cells) c.width = std::max(c.width, cell.columns);
  }
  // fit() narrows the widths in place, so the second attempt needs this copy to start again from
  // the full widths.
  const std::vector<Column> natural = columns;
  std::size_t gap = 2;
  auto fit = [&] {
    std::size_t total = 0;
    for (const auto& c : columns) total += c.width + gap;
    // No gap follows the last column. With no columns this subtraction would wrap around, which is
    // why the caller tests for an empty list first.
    total -= gap;
    // With a total of 90 for a width of 80, a last shrinking column 12 wide gives min(8, 10) = 8
    // and stops at 4; the next shrinking column to its left gives the remaining 2.
    for (auto it = columns.rbegin(); it != columns.rend() && total > style.width; ++it) {
      if (!it->shrinks || it->width <= 4) continue;
      std::size_t give = std::min(it->width - 4, total - style.width);
      it->width -= give;
      total -= give;
    }
    return total <= style.width;
  };
  if (!columns.empty() && !fit()) {
    columns = natural;
    gap = 1;
    // The result can be ignored: if the line is still too wide, the row loop stops at the style's
    // width.
    fit();
  }
  std::string out;
  // The first column sets the number of rows, so every column must hold as many cells as it does;
  // the loop indexes them without a check.
  const std::size_t rows = columns.empty() ? 0 : columns.front().cells.size();
  for (std::size_t row = 0; row < rows; ++row) {
    std::size_t used = 0;
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (used >= style.width) break;
      const Column& c = columns[i];
      const bool last = i + 1 == columns.size();
      std::size_t room = std::min(c.width, style.width - used);
      TerminalCell cell = cutTerminalText(c.cells[row], room);
      line += paint(cell.text, row == 0 ? Tone::kDim : c.tones[row], style.colour);
      // Counts screen columns, not bytes, so that colour codes and multi-byte characters don't
      // shift the next column.
      used += cell.columns;
      if (last) break;
      // Padding up to the next column, never past the width.
      std::size_t pad = std::min(c.width - cell.columns + gap, style.width - used);
      line.append(pad, ' ');
      used += pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

// A line of its own, cut to the width.
std::string fullLine(std::string_view text, const TableStyle& style) {
  return cutTerminalText(terminalText(text), style.width).text + "\n";
}

// Cleans the text before it is stored, so layout measures what will really be printed, and pushes
// cell and tone together to keep the two lists in step.
void add(Column& c, std::string_view text, Tone tone = Tone::kPlain) {
  c.cells.push_back(terminalText(text));
  c.tones.push_back(tone);
}

}  // namespace

// A time ahead of `now` counts as 0s, and parts of a unit are dropped, not rounded: 119 seconds
// give "1m", and 11045 seconds give 11045 / 3600 = 3 and 245 / 60 = 4, so "3h 04m".
std::string agoText(const TimePoint& at, const TimePoint& now) {
  int64_t s = std::max<int64_t>(0, now.unixSeconds() - at.unixSeconds());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h {:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d {}h", s / 86400, s % 86400 / 3600);
}

std::string formatStatusTable(const StatusView& view, const TimePoint& now, const TableStyle& style) {
  Column slot, status, issue, since, pr, listener;
  add(slot, "SLOT");
  add(status, "STATUS");
  add(issue, "ISSUE");
  add(since, "SINCE");
  add(pr, "PR");
  add(listener, "LISTENER");
  // Space is taken from the right, so LISTENER is shortened before ISSUE; the other columns keep
  // their width.
  issue.shrinks = listener.shrinks = true;
  for (const SlotRow& s : view.slots) {
    const bool busy = s.status == "busy";
    add(slot, s.name);
    add(status, s.status, busy ? Tone::kBusy : Tone::kGood);
    add(issue, busy ? issueText(s.repo, s.issue) : "-");
    add(since, busy && !s.assignedAt.isZero() ? agoText(s.assignedAt, now) : "-");
    add(pr, s.openedPr != 0 ? fmt::format("#{}", s.openedPr) : "-");
    // Each case adds exactly one cell. A new ListenerCheck value without a case here would leave
    // this column shorter than the others, and layout would read past its end.
    switch (s.listener) {
      case ListenerCheck::kAnswers:
        add(listener, "ok", Tone::kGood);
        break;
      case ListenerCheck::kOtherSlot:
        add(listener, fmt::format("answers as {}", s.listenerDetail), Tone::kBad);
        break;
      case ListenerCheck::kUnreachable:
        // The reason in listenerDetail is left out of the table; the JSON forms carry it.
        add(listener, "unreachable", Tone::kBad);
        break;
    }
  }
  std::string out;
  // Tests for presence, not for zero: a count of 0 is printed too.
  if (view.caughtUp) {
    out += fullLine(fmt::format("Catch-up from Forgejo: caught up {} since start", *view.caughtUp), style);
  }
  out += layout({slot, status, issue, since, pr, listener}, style);
  out += '\n';
  if (view.queue.empty()) {
    out += fullLine("Queue: empty", style);
    return out;
  }
  out += fullLine(fmt::format("Queue: {} waiting", view.queue.size()), style);
  Column pos, qissue, user, intent;
  add(pos, "#");
  add(qissue, "ISSUE");
  add(user, "USER");
  add(intent, "INTENT");
  qissue.shrinks = user.shrinks = intent.shrinks = true;
  for (std::size_t i = 0; i < view.queue.size(); ++i) {
    const QueueRow& q = view.queue[i];
    add(pos, std::to_string(i + 1));
    add(qissue, issueText(q.repo, q.issue));
    add(user, q.user.empty() ? "-" : q.user);
    add(intent, q.intent);
  }
  out += layout({pos, qissue, user, intent}, style);
  return out;
}

namespace {

// kCommand is the form of formatStatusJson, kPage that of formatStatusPageJson.
enum class Form { kCommand, kPage };

// Members appear in the order of these calls, so moving a call changes the document. Texts go to
// the writer as they are, without the terminal clean-up that the table does.
std::string writeStatus(const StatusView& view, Form form, const TimePoint& now) {
  const bool page = form == Form::kPage;
  JsonWriter w;
  w.beginObject();
  if (page) {
    w.key("now").string(now.rfc3339());
    if (view.caughtUp) w.key("caught_up").integer(*view.caughtUp);
    w.key("queue_length").integer(static_cast<int64_t>(view.queue.size()));
  }
  w.key("slots").beginArray();
  for (const SlotRow& s : view.slots) {
    w.beginObject();
    w.key("name").string(s.name);
    w.key("url").string(s.url);
    w.key("status").string(s.status);
    w.key("assigned_repo").string(s.repo);
    w.key("assigned_issue").integer(s.issue);
    w.key("assigned_at").string(s.assignedAt.rfc3339());
    if (page) {
      // The same condition as the table's SINCE cell; change both together or the page and the
      // table will disagree.
      w.key("since").string(s.status == "busy" && !s.assignedAt.isZero() ? agoText(s.assignedAt, now) : "-");
    }
    w.key("opened_pr").integer(s.openedPr);
    w.key("listener").string(s.listener == ListenerCheck::kAnswers    ? "ok"
                             : s.listener == ListenerCheck::kOtherSlot ? "other_slot"
                                                                       : "unreachable");
    w.key("listener_detail").string(s.listenerDetail);
    w.endObject();
  }
  w.endArray();
  w.key("queue").beginArray();
  for (const QueueRow& q : view.queue) {
    w.beginObject();
    w.key("repo").string(q.repo);
    w.key("issue").integer(q.issue);
    w.key("user").string(q.user);
    if (page) w.key("title").string(q.title);
    w.key("intent").string(q.intent);
    w.endObject();
  }
  w.endArray();
  // The page form has already written this member near the top, so only the command form adds it
  // here.
  if (!page && view.caughtUp) w.key("caught_up").integer(*view.caughtUp);
  w.endObject();
  return w.take() + "\n";
}

}  // namespace

// The empty TimePoint is never read, because writeStatus uses `now` for the page form only.
std::string formatStatusJson(const StatusView& view) { return writeStatus(view, Form::kCommand, TimePoint()); }

std::string formatStatusPageJson(const StatusView& view, const TimePoint& now) {
  return writeStatus(view, Form::kPage, now);
}

}  // namespace tolva::dispatcher
