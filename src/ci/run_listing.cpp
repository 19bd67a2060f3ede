/*
 * Renders runs and tasks in two forms: text tables written straight to a stream, and JSON
 * documents returned as a string with a closing newline. Table cells are shortened by bytes and
 * then padded by characters, in that order. Both JSON documents describe a run through writeRun,
 * so its fields stay the same in each.
 */
#include "ci/run_listing.h"

#include <fmt/format.h>

#include <cstdint>

#include "ci/duration.h"
#include "support/json_writer.h"
#include "support/utf8.h"

namespace tolva::ci {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Counts code points, not screen columns, so double-width or combining characters can still shift
// a column.
std::size_t characterCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    const std::size_t len = utf8::decode(s).width;  // a byte that is not UTF-8 counts as one
    // A width of 0 must still remove one byte, or the loop would never end.
    s.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

std::string padInt(int64_t v, std::size_t width) { return padRight(fmt::format("{}", v), width); }

void writeRun(JsonWriter& w, const WorkflowRun& r) {
  w.beginObject();
  w.key("id").integer(r.id);
  w.key("index").integer(r.indexInRepo);
  w.key("status").untrustedString(r.status);
  w.key("ref").untrustedString(r.prettyRef);
  w.key("event").untrustedString(r.event);
  w.key("title").untrustedString(r.title);
  w.key("html_url").untrustedString(r.htmlUrl);
  w.key("created_at").time(r.created);
  w.key("updated_at").time(r.updated);
  // The key is written first and exactly one value must follow; null stands where the table shows
  // "-".
  w.key("duration_seconds");
  if (std::optional<int64_t> d = durationSeconds(r)) {
    w.integer(*d);
  } else {
    w.null();
  }
  w.endObject();
}

}  // namespace

// `maxBytes` must be at least 1. The ellipsis takes the place of one byte but is three bytes long
// in UTF-8: "abcdefg" cut to 5 becomes "abcd…", which is 5 characters and 7 bytes.
std::string cutBytes(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::string out(s.substr(0, maxBytes - 1));
  out += kEllipsis;
  return out;
}

// Never shortens: text longer than `width` comes back whole and pushes the later columns to the
// right.
std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = characterCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs) {
  // These widths are repeated in the row code below; change both together or the headings no
  // longer line up.
  out << padRight("INDEX", 6) << ' ' << padRight("STATUS", 12) << ' ' << padRight("DURATION", 9)
      << ' ' << padRight("REF", 14) << ' ' << padRight("EVENT", 10) << ' ' << "TITLE\n";
  out << std::string(100, '-') << '\n';
  for (const auto& r : runs) {
    // The ref is cut before it is padded, so the ellipsis is counted in the cell's width. The
    // title is last and needs no padding.
    out << padInt(r.indexInRepo, 6) << ' ' << padRight(r.status, 12) << ' '
        << padRight(duration(r), 9) << ' ' << padRight(cutBytes(r.prettyRef, kRefMaxBytes), 14)
        << ' ' << padRight(r.event, 10) << ' ' << cutBytes(r.title, kTitleMaxBytes) << '\n';
  }
}

void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks) {
  out << padRight("TASK_ID", 8) << ' ' << padRight("STATUS", 12) << ' ' << "NAME\n";
  out << std::string(60, '-') << '\n';
  for (const auto& t : tasks) {
    out << padInt(t.id, 8) << ' ' << padRight(t.status, 12) << ' ' << t.name << '\n';
  }
}

// An empty `runs` still gives the key, with an empty array.
std::string runsJson(int64_t pr, const std::string& branch, const std::vector<WorkflowRun>& runs) {
  JsonWriter w;
  w.beginObject().key("pr").integer(pr).key("branch").untrustedString(branch).key("runs").beginArray();
  for (const auto& r : runs) writeRun(w, r);
  w.endArray().endObject();
  return w.take() + "\n";
}

std::string tasksJson(const std::optional<WorkflowRun>& run, const std::vector<CiTask>& tasks) {
  JsonWriter w;
  w.beginObject().key("run");
  // Without a run the key stays and holds null, and the tasks are written all the same.
  if (run) {
    writeRun(w, *run);
  } else {
    w.null();
  }
  w.key("tasks").beginArray();
  for (const auto& t : tasks) {
    w.beginObject();
    w.key("id").integer(t.id);
    w.key("name").untrustedString(t.name);
    w.key("status").untrustedString(t.status);
    w.key("run_number").integer(t.runNumber);
    w.endObject();
  }
  w.endArray().endObject();
  return w.take() + "\n";
}

}  // namespace tolva::ci
