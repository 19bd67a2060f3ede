/*
 * Turns a repository and login into a yes or no against a required access level. A check first
 * looks in a mutex-guarded map of recent answers; on a miss it asks the permission source over
 * HTTP without the lock, then stores the answer and compares levels. Failures on the way become
 * errors, so they deny and are never cached.
 */
#include "dispatcher/commenter_permission.h"

#include <fmt/format.h>

#include <algorithm>

#include "dispatcher/token_login.h"
#include "support/quote.h"
#include "support/repo_name.h"
#include "support/text.h"

namespace tolva::dispatcher {
namespace {

constexpr std::pair<std::string_view, Permission> kNames[] = {
    {"none", Permission::kNone},   {"read", Permission::kRead},   {"write", Permission::kWrite},
    {"admin", Permission::kAdmin}, {"owner", Permission::kOwner},
};

}  // namespace

std::optional<Permission> parsePermission(std::string_view text) {
  for (const auto& [name, p] : kNames) {
    if (name == text) return p;
  }
  return std::nullopt;
}

const char* permissionName(Permission p) {
  for (const auto& [name, value] : kNames) {
    // data() may serve as a C string because the views in kNames are made from whole,
    // null-terminated literals.
    if (value == p) return name.data();
  }
  return "none";
}

Result<Permission> ForgejoPermissionSource::permissionOf(const std::string& repo,
                                                         const std::string& login) {
  // Both go into the API path.
  if (Status st = checkRepoName(repo); !st) return fail(st.error());
  if (!isValidUserName(login)) return fail("invalid login " + quoteCut(login));
  Result<std::string> name =
      lookUpString(api_, fmt::format("repos/{}/collaborators/{}/permission", repo, login), "permission");
  if (!name) return fail(name.error());
  std::optional<Permission> p = parsePermission(*name);
  if (!p) return fail("unknown permission " + quoteCut(*name));
  return *p;
}

Status CommenterPermission::check(const std::string& repo, const std::string& login) {
  // Lower-casing lets "Ravik" and "ravik" share one answer; the lookup itself still sends the
  // login as given.
  Key key{repo, lowerCase(login)};
  std::optional<Permission> known;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    if (auto it = answers_.find(key); it != answers_.end()) {
      // With a ttl of 300 s, an answer 299 s old is used and one exactly 300 s old is dropped.
      if (now - it->second.at < limits_.ttl) {
        known = it->second.permission;
      } else {
        answers_.erase(it);
      }
    }
  }
  if (!known) {
    // Asked without mu_, so a slow reply holds up no other check. Two checks of the same key may
    // both ask; the later one to store overwrites the other.
    Result<Permission> asked = source_.permissionOf(repo, login);
    if (!asked) return fail(Error::wrap("permission check failed", asked.error()));
    known = *asked;
    std::lock_guard lock(mu_);
    const auto now = clock_();
    // Expired answers go first; only if the map is still full is the oldest live one evicted.
    if (answers_.size() >= limits_.maxEntries) {
      std::erase_if(answers_, [&](const auto& entry) { return now - entry.second.at >= limits_.ttl; });
    }
    if (answers_.size() >= limits_.maxEntries) {
      answers_.erase(std::min_element(answers_.begin(), answers_.end(), [](const auto& a, const auto& b) {
        return a.second.at < b.second.at;
      }));
    }
    answers_[key] = Answer{*known, now};
  }
  // Relies on Permission being declared lowest first: with kWrite required, kAdmin passes and
  // kRead fails.
  if (*known >= required_) return ok();
  return fail(fmt::format("permission {}, {} required", permissionName(*known), permissionName(required_)));
}

}  // namespace tolva::dispatcher
