// The dispatcher's status page at GET /: one self-contained HTML page that
// shows the slots and the queue and refreshes itself from /slots and /queue.
#pragma once

#include <string_view>

#include "support/http_server.h"

namespace tolva::dispatcher {

// The page (its route takes GET only).
ServerResponse handleStatusPage(ServerRequest& req);

// The page's HTML, for tests.
std::string_view statusPageHtml();

}  // namespace tolva::dispatcher
