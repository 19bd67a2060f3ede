// `dispatcher status`: the slots and the queue of a running dispatcher, with
// each slot's listener checked, as a table, as JSON, or redrawn every two
// seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "cli/world.h"
#include "dispatcher/status_format.h"
#include "support/error.h"
#include "support/http_client.h"

namespace tolva::dispatcher {

// How long each listener has to answer its identity check.
inline constexpr std::chrono::milliseconds kListenerCheckTimeout{1'500};

// The slots and queue of the dispatcher at `dispatcherURL`, each slot's
// listener checked, all at once. Fails when the dispatcher does not answer.
Result<StatusView> fetchStatus(HttpClient& http, const std::string& dispatcherUrl);

// Asks each slot's listener who it is (kListenerCheckTimeout each, a few
// dozen at a time) and fills in the rows' listener columns.
void checkListeners(HttpClient& http, std::vector<SlotRow>& slots);

// The base URL that --dispatcher-url or --dispatcher-port names.
std::string dispatcherBaseUrl(const std::string& url, int64_t port);

}  // namespace tolva::dispatcher
