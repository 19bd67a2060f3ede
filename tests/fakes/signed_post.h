// Signing what tests send to the services: every child that the tests start
// finds the test secret below in its configuration directory (see
// tolva_process.h), so requests signed here are the ones it takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace tolva::testing {

// The workstation secret of every child (unless a test gives its own).
inline constexpr std::string_view kTestSecret = "7e57c0de7e57c0de7e57c0de7e57c0de7e57c0de7e57c0de7e57c0de7e57c0de";

// Writes the test secret to <configHome>/tolva/secret (directory 0700, file
// 0600) unless a secret is there already.
void plantTestSecret(const std::string& configHome);

// A configuration directory holding the test secret, made once per test
// process and removed at its exit: the children's that bring none, and the
// in-process worlds'.
const std::string& testConfigHome();

// The key the relay signs deliveries to `url` with, under the test secret.
std::string testRelayKey(const std::string& url);

// The two signature headers for a request to `url` signed with `key` at
// `at` (unix seconds); when not given, now, or the latest earlier second not
// yet used for the same request, so that a repeated request is no replay.
HeaderList signatureHeaders(std::string_view key, const std::string& method, const std::string& url,
                            const std::string& body, std::optional<int64_t> at = std::nullopt);

// Adds the signature headers to `request`, signed with `key`.
void sign(HttpRequest& request, std::string_view key = kTestSecret, std::optional<int64_t> at = std::nullopt);

// Signs a POST to a dispatcher as its peers do: /wakeup as the relay signs a
// delivery for the registration of `wakeupUrl` (the dispatcher's own), every
// other path with the test secret. Other methods stay unsigned.
void signForDispatcher(HttpRequest& request, const std::string& wakeupUrl);

// The wakeup URL that a dispatcher on `port` registers: "http://" + the LAN
// address + ":" + port + "/wakeup".
std::string dispatcherWakeupUrl(uint16_t port);
// The same for the dispatcher on `port`.
void signForDispatcher(HttpRequest& request, uint16_t port);
// The signature headers of a request to the dispatcher on `port`, as above.
HeaderList dispatcherSignature(uint16_t port, const std::string& method, const std::string& path,
                               const std::string& body);

}  // namespace tolva::testing
