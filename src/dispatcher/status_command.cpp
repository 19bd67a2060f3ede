/*
 * Asks a running dispatcher for its slots and queue over HTTP, checks the listener behind each
 * slot, and prints the result as a table or as JSON. runStatus settles the address and the style,
 * then calls fetchStatus once, or once per frame when watching. fetchStatus builds the rows from
 * the replies and then hands them to checkListeners, which fills in the listener fields from
 * parallel threads. In watch mode a second thread waits for a signal and wakes the drawing loop
 * through a shared flag and condition variable.
 */
#include "dispatcher/status_command.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <iostream>
#include <thread>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "cli/command.h"
#include "dispatcher/dispatcher_options.h"
#include "dispatcher/slot_client.h"
#include "dispatcher/state_file.h"
#include "dispatcher/status_page.h"
#include "support/json_reader.h"
#include "support/quote.h"
#include "support/signals.h"

namespace tolva::dispatcher {
namespace {

// The dispatcher's replies are bounded like any service reply.
constexpr std::chrono::milliseconds kDispatcherTimeout{5'000};
// Identity checks run in parallel, at most this many at a time.
constexpr std::size_t kParallelChecks = 32;

// Fails on a transport error, on a status other than 200 (a 204 too) and on a body that does not
// parse; the last two errors name the URL.
Result<nlohmann::json> getJson(HttpClient& http, const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.timeout = kDispatcherTimeout;
  Result<HttpResponse> response = http.send(request);
  if (!response) return fail(response.error());
  if (response->status != 200) {
    return fail(fmt::format("GET {} returned HTTP {}", url, response->status));
  }
  Result<nlohmann::json> v = parseJson(response->body);
  if (!v) return failWrap(fmt::format("reading {}", url), v.error());
  return v;
}

// Config and its URL are optional and leave row.url empty when absent, but a state field that does
// not decode fails the whole row.
Result<SlotRow> slotRow(const std::string& name, const nlohmann::json& v) {
  if (!v.is_object()) return fail(fmt::format("slot {}: not an object", name));
  SlotRow row;
  row.name = name;
  const nlohmann::json* config = findKey(v, "Config");
  if (config != nullptr && config->is_object()) {
    if (auto url = getString(*config, "URL")) row.url = *url;
  }
  Result<PersistedSlot> state = persistedSlotFromJson(v);
  if (!state) return failWrap(fmt::format("slot {}", name), state.error());
  row.status = state->status;
  row.repo = state->assignedRepo;
  row.issue = state->assignedIssue;
  row.assignedAt = state->assignedAt;
  row.openedPr = state->openedPr;
  return row;
}

std::size_t terminalWidth(const World& world) {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  std::string columns = world.env("COLUMNS");
  // Fewer than five characters, all digits, keeps std::stoi from throwing: "120" gives 120, while
  // "0", "10000" and "80x" fall through to 80.
  if (!columns.empty() && columns.size() < 5 &&
      columns.find_first_not_of("0123456789") == std::string::npos && std::stoi(columns) > 0) {
    return static_cast<std::size_t>(std::stoi(columns));
  }
  return 80;
}

// The requests caught up from Forgejo since the dispatcher started, from its
// metrics; nothing when it does not count them (or serves no metrics).
std::optional<int64_t> caughtUpCount(HttpClient& http, const std::string& dispatcherUrl) {
  HttpRequest request;
  request.url = dispatcherUrl + "/metrics";
  request.timeout = kDispatcherTimeout;
  request.maxReplyBytes = kServiceReplyBytes;
  Result<HttpResponse> response = http.send(request);
  // The count is an extra, so a failed request gives no value rather than an error.
  if (!response || response->status != 200) return std::nullopt;
  return sampleValue(response->body, "tolva_dispatcher_caught_up_total");
}

}  // namespace

// Works in batches, each joined before the next starts: 70 slots run as 32, 32 and 6. A thread
// writes only to its own row, so no lock is needed, but the vector must not be resized meanwhile.
void checkListeners(HttpClient& http, std::vector<SlotRow>& slots) {
  for (std::size_t first = 0; first < slots.size(); first += kParallelChecks) {
    std::vector<std::thread> checks;
    for (std::size_t i = first; i < std::min(slots.size(), first + kParallelChecks); ++i) {
      checks.emplace_back([&http, &row = slots[i]] {
        Result<std::string> name = fetchSlotName(http, row.url, kListenerCheckTimeout);
        // An empty name cannot be compared with the row's, so it counts as an answer and not as
        // another slot.
        if (!name) {
          row.listener = ListenerCheck::kUnreachable;
          row.listenerDetail = name.error().message();
        } else if (!name->empty() && *name != row.name) {
          row.listener = ListenerCheck::kOtherSlot;
          row.listenerDetail = *name;
        } else {
          row.listener = ListenerCheck::kAnswers;
        }
      });
    }
    for (auto& t : checks) t.join();
  }
}

std::string dispatcherBaseUrl(const std::string& url, int64_t port) {
  if (!url.empty()) {
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return fmt::format("http://127.0.0.1:{}", port);
}

// The slots and the queue are both required, and one malformed entry in either fails the whole
// view instead of showing a partial one.
Result<StatusView> fetchStatus(HttpClient& http, const std::string& dispatcherUrl) {
  Result<nlohmann::json> slots = getJson(http, dispatcherUrl + "/slots");
  if (!slots) return fail(slots.error());
  Result<nlohmann::json> queue = getJson(http, dispatcherUrl + "/queue");
  if (!queue) return fail(queue.error());
  StatusView view;
  const nlohmann::json* table = slots->is_object() ? findKey(*slots, "slots") : nullptr;
  if (table == nullptr || !table->is_object()) return fail("reading /slots: no slot table");
  for (const auto& [name, state] : table->items()) {
    Result<SlotRow> row = slotRow(name, state);
    if (!row) return failWrap("reading /slots", row.error());
    view.slots.push_back(std::move(*row));
  }
  if (!queue->is_array()) return fail("reading /queue: not a list");
  for (const nlohmann::json& item : *queue) {
    Result<QueuedWork> work = queuedWorkFromJson(item);
    if (!work) return failWrap("reading /queue", work.error());
    view.queue.push_back(QueueRow{work->evt.repo, work->evt.issue, work->evt.user, work->intent, work->evt.title});
  }
  // A dispatcher without a catch-up (or from before it) has no /catch-up:
  // the line is left out.
  if (Result<nlohmann::json> catchUp = getJson(http, dispatcherUrl + "/catch-up"); catchUp && catchUp->is_object()) {
    if (Result<int64_t> n = getInt64(*catchUp, "caught_up"); n && findKey(*catchUp, "caught_up")) view.caughtUp = *n;
  }
  // Runs once all rows are in place, since the threads hold references into the vector.
  checkListeners(http, view.slots);
  view.caughtUp = caughtUpCount(http, dispatcherUrl);
  return view;
}

Status runStatus(const StatusOptions& opts, World& world) {
  // A word here is a mistake (a slot name, a URL without its flag): say so
  // rather than show the default dispatcher as if it had been asked for.
  if (!opts.args.empty()) {
    return fail(fmt::format("unexpected argument {}: dispatcher status takes no arguments (see --help)",
                            quote(opts.args.front())));
  }
  const std::string base = dispatcherBaseUrl(opts.dispatcherUrl, opts.dispatcherPort);
  // Both tests are needed: world.out may be another stream while standard output is still a
  // terminal.
  const bool terminal = world.out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
  TableStyle style;
  style.colour = terminal && world.env("NO_COLOR").empty();
  style.width = opts.width > 0 ? static_cast<std::size_t>(opts.width) : terminalWidth(world);
  // A failed fetch gives the same plain line with or without JSON output.
  auto render = [&](const Result<StatusView>& view) {
    if (!view) return fmt::format("dispatcher not answering at {}: {}\n", base, view.error().message());
    if (opts.json) return formatStatusJson(*view);
    return formatStatusTable(*view, world.now(), style);
  };
  if (!opts.watch) {
    Result<StatusView> view = fetchStatus(*world.http, base);
    if (!view) {
      // One line, no usage: the command was used right.
      *world.err << render(view) << std::flush;
      return failReported();
    }
    *world.out << render(view) << std::flush;
    return ok();
  }
  // Redraws until SIGINT/SIGTERM (or, in tests, a number of frames); a
  // dispatcher that is down shows its line and is asked again next time.
  SignalQueue signals;
  // Atomic because the loop condition reads it without holding mu.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::thread waiter([&] {
    signals.wait();
    // Setting the flag under mu keeps the notification from falling between the drawing loop's
    // test of stop and its wait, which would delay the exit by a full interval.
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  });
  // A frame count of zero or less means no limit.
  for (int64_t frame = 0; !stop && (opts.frames <= 0 || frame < opts.frames); ++frame) {
    std::string text = render(fetchStatus(*world.http, base));
    *world.out << (terminal ? "\x1b[H\x1b[2J" : (frame > 0 ? "\n" : "")) << text << std::flush;
    std::unique_lock lock(mu);
    // Leaves before the wait, so the last frame is not followed by an idle interval: with 3
    // frames, the loop ends right after drawing frame 2.
    if (opts.frames > 0 && frame + 1 >= opts.frames) break;
    // Sleeps for the interval, or until stop is set; the predicate ignores spurious wakeups.
    cv.wait_for(lock, opts.interval, [&] { return stop.load(); });
  }
  // When the frames ran out no signal has arrived, so the waiter must be released before the join.
  // The loop's lock is already gone by then, which lets the waiter take mu and finish.
  signals.cancel();
  waiter.join();
  return ok();
}

}  // namespace tolva::dispatcher
