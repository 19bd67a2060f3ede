// Who may drive the agents by their permission on the repository
// (`dispatcher run --require-permission`).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clients/forgejo_client.h"
#include "support/error.h"

namespace tolva::dispatcher {

// Forgejo's access levels, lowest first.
enum class Permission { kNone, kRead, kWrite, kAdmin, kOwner };

// "none", "read", "write", "admin", "owner" (exactly); nothing for any other text.
std::optional<Permission> parsePermission(std::string_view text);
const char* permissionName(Permission p);

// Where permissions come from. Safe for concurrent use.
class PermissionSource {
 public:
  virtual ~PermissionSource() = default;
  virtual Result<Permission> permissionOf(const std::string& repo, const std::string& login) = 0;
};

// GET /api/v1/repos/{repo}/collaborators/{login}/permission, reply key
// "permission". The token must be allowed to ask: a site admin, an admin of
// the repository, or the login itself (otherwise Forgejo answers 403). A
// repository that is not owner/name and a login that is not a Forgejo user
// name are refused before anything is sent.
class ForgejoPermissionSource : public PermissionSource {
 public:
  explicit ForgejoPermissionSource(const ForgejoClient& api) : api_(api) {}
  Result<Permission> permissionOf(const std::string& repo, const std::string& login) override;

 private:
  const ForgejoClient& api_;
};

// How long and how many answers CommenterPermission keeps.
struct PermissionCacheLimits {
  std::chrono::seconds ttl{300};
  std::size_t maxEntries = 1024;
};

// The check of one commenter against the required level, with answers kept
// for `ttl` per repository and login (letters in any case), at most
// `maxEntries` of them (the oldest go first). Only answers are kept: a
// failed lookup is asked again next time.
class CommenterPermission {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Limits = PermissionCacheLimits;

  CommenterPermission(PermissionSource& source, Permission required,
                      Clock clock = std::chrono::steady_clock::now, Limits limits = Limits{})
      : source_(source), required_(required), clock_(std::move(clock)), limits_(limits) {}

  Permission required() const { return required_; }
  // ok when `login` has at least the required level on `repo`. Otherwise the
  // reason, for the log: "permission read, write required", or
  // "permission check failed: <cause>". A failed check is never an approval.
  Status check(const std::string& repo, const std::string& login);

 private:
  struct Answer {
    Permission permission;
    std::chrono::steady_clock::time_point at;
  };
  using Key = std::pair<std::string, std::string>;  // repository, lower-case login

  PermissionSource& source_;
  const Permission required_;
  const Clock clock_;
  const Limits limits_;
  std::mutex mu_;
  std::map<Key, Answer> answers_;
};

}  // namespace tolva::dispatcher
