// The dispatcher's status page at GET /: one self-contained HTML page that
// shows what `dispatcher status` shows (the slots with their listeners
// checked, and the queue) and refreshes itself from its own document at
// GET /status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/status_format.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "support/time_point.h"

namespace tolva::dispatcher {

class Dispatcher;

// The page (its route takes GET only).
ServerResponse handleStatusPage(ServerRequest& req);

// The page's HTML, for tests.
std::string_view statusPageHtml();

// Answers within this long of each other share one round of listener checks,
// however many pages are open.
inline constexpr std::chrono::milliseconds kStatusReuse{1'000};

// What the page's document is made of. `view` gives the slots and the queue
// as the dispatcher holds them (listeners not yet checked); `checkListeners`
// fills in the listener columns; `caughtUp` says how many requests were
// caught up from Forgejo, when the dispatcher counts them.
struct StatusSources {
  std::function<StatusView()> view;
  std::function<void(std::vector<SlotRow>&)> checkListeners;
  std::function<std::optional<int64_t>()> caughtUp;
  std::function<TimePoint()> now = TimePoint::now;
};

// The routes GET / (the page) and GET /status (its document,
// formatStatusPageJson).
std::vector<Route> statusPageRoutes(StatusSources sources);

// The slots and the queue of `dispatcher` as the page shows them.
StatusView dispatcherView(const Dispatcher& dispatcher);

// The value of the unlabelled sample `name` in a text exposition, if any.
std::optional<int64_t> sampleValue(std::string_view exposition, std::string_view name);

}  // namespace tolva::dispatcher
