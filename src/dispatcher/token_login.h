// Whose token the dispatcher posts with: the Forgejo login that its own
// comments come back under.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clients/forgejo_client.h"
#include "support/logger.h"

namespace tolva::dispatcher {

class TokenLogin {
 public:
  virtual ~TokenLogin() = default;
  // The login, or nothing while it is not known. Safe for concurrent use.
  virtual std::optional<std::string> login() = 0;
};

// Asks Forgejo (GET /api/v1/user, reply key "login") the first time the login
// is needed, and keeps it once known. Nothing is asked at start-up. A failed
// lookup is logged ("dispatcher: could not learn the token's login: ...") and
// gives nothing; the next need asks again, but not within `retryAfter` of the
// failure, so that a forge that is down is not asked once per comment.
// Callers that need it at the same time share one request.
class ForgejoTokenLogin : public TokenLogin {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ForgejoTokenLogin(const ForgejoClient& api, Logger& logger,
                    Clock clock = std::chrono::steady_clock::now,
                    std::chrono::seconds retryAfter = std::chrono::seconds(30));

  std::optional<std::string> login() override;

 private:
  const ForgejoClient& api_;
  Logger& logger_;
  const Clock clock_;
  const std::chrono::seconds retryAfter_;
  std::mutex mu_;  // held across the request: one lookup at a time
  std::optional<std::string> login_;
  std::optional<std::chrono::steady_clock::time_point> failedAt_;
};

// The time-out of each lookup the dispatcher makes on Forgejo.
inline constexpr std::chrono::milliseconds kForgeLookupTimeout{10'000};

// GET <path> within kForgeLookupTimeout, and the string member `key` of the
// JSON object it answers ("" when absent). Errors: the request's own, or
// "reading the reply: ...".
Result<std::string> lookUpString(const ForgejoClient& api, std::string path, std::string_view key);

}  // namespace tolva::dispatcher
