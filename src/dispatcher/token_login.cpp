/*
 * Fetches single strings from Forgejo and remembers the login of the dispatcher's token. login()
 * tries the stored login first, then the waiting time after a failure, and only then sends a
 * request, all under one lock.
 */
#include "dispatcher/token_login.h"

#include "support/json_reader.h"
#include "support/quote.h"

namespace tolva::dispatcher {
Result<std::string> lookUpString(const ForgejoClient& api, std::string path, std::string_view key) {
  ForgejoCall call{"GET", std::move(path)};
  call.timeout = kForgeLookupTimeout;
  call.convention = ReplyConvention::kLookup;
  return api.fetch<std::string>(call, [key](const nlohmann::json& body) -> Result<std::string> {
    if (!body.is_object()) return fail("not a JSON object");
    return getString(body, key);
  });
}

namespace {

Result<std::string> lookUpLogin(const ForgejoClient& api) {
  Result<std::string> login = lookUpString(api, "user", "login");
  // An absent key reads as "", so without this test an empty login would be stored for good.
  if (login && login->empty()) return fail("the reply names no login");
  return login;
}

}  // namespace

ForgejoTokenLogin::ForgejoTokenLogin(const ForgejoClient& api, Logger& logger, Clock clock,
                                     std::chrono::seconds retryAfter)
    : api_(api), logger_(logger), clock_(std::move(clock)), retryAfter_(retryAfter) {}

std::optional<std::string> ForgejoTokenLogin::login() {
  std::lock_guard lock(mu_);
  if (login_) return login_;
  // With the default 30 seconds, a call 29 seconds after a failure returns nothing and one at 30
  // asks again.
  if (failedAt_ && clock_() - *failedAt_ < retryAfter_) return std::nullopt;
  Result<std::string> login = lookUpLogin(api_);
  if (!login) {
    // Read again after the request, so time spent waiting for a time-out doesn't shorten the
    // pause.
    failedAt_ = clock_();
    logger_.print("dispatcher: could not learn the token's login: {}", login.error().message());
    return std::nullopt;
  }
  failedAt_.reset();
  login_ = *login;
  logger_.print("dispatcher: the token's login is {}", quoteCut(*login_));
  return login_;
}

}  // namespace tolva::dispatcher
