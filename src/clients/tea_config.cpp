#include "clients/tea_config.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <set>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "support/file_path.h"
#include "support/own_file.h"
#include "support/quote.h"
#include "support/time_point.h"
#include "support/url.h"

namespace tolva {
namespace {

struct TeaLogin {
  std::string name;
  std::string url;
  std::string token;
  int64_t tokenExpiry = 0;  // Unix seconds; 0: none (a token that does not expire)
  bool insecure = false;
};

// An integer field: anything else (a malformed or foreign value) reads as 0.
int64_t decodeInt(const YAML::Node& node) {
  if (!node.IsScalar()) return 0;
  try {
    return node.as<int64_t>();
  } catch (const YAML::Exception&) {
    return 0;
  }
}

bool decodeBool(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  try {
    return node.as<bool>();
  } catch (const YAML::Exception&) {
    return false;
  }
}

// A string field: null reads as "", any other scalar as its text, a mapping
// or sequence is a type error.
bool decodeString(const YAML::Node& node, std::string& into) {
  if (node.IsNull()) {
    into.clear();
    return true;
  }
  if (!node.IsScalar()) return false;
  into = node.Scalar();
  return true;
}

// A mapping whose keys repeat does not decode.
bool hasDuplicateKeys(const YAML::Node& map) {
  std::set<std::string> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    if (!seen.insert(it->first.Scalar()).second) return true;
  }
  return false;
}

// Decodes the file's "logins" (each with "url" and "token"), ignoring every
// other key; nullopt when the text is not such a document.
std::optional<std::vector<TeaLogin>> decodeTeaConfig(const std::string& text) {
  try {
    const YAML::Node root = YAML::Load(text);
    std::vector<TeaLogin> logins;
    if (!root.IsDefined() || root.IsNull()) return logins;
    if (!root.IsMap() || hasDuplicateKeys(root)) return std::nullopt;
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!it->first.IsScalar() || it->first.Scalar() != "logins") continue;
      const YAML::Node list = it->second;
      if (list.IsNull()) continue;
      if (!list.IsSequence()) return std::nullopt;
      for (const YAML::Node& entry : list) {
        TeaLogin login;
        if (entry.IsNull()) {
          logins.push_back(login);
          continue;
        }
        if (!entry.IsMap() || hasDuplicateKeys(entry)) return std::nullopt;
        for (auto f = entry.begin(); f != entry.end(); ++f) {
          if (!f->first.IsScalar()) continue;
          const std::string& key = f->first.Scalar();
          if (key == "url" && !decodeString(f->second, login.url)) return std::nullopt;
          if (key == "token" && !decodeString(f->second, login.token)) return std::nullopt;
          if (key == "name" && !decodeString(f->second, login.name)) return std::nullopt;
          if (key == "token_expiry") login.tokenExpiry = decodeInt(f->second);
          if (key == "insecure") login.insecure = decodeBool(f->second);
        }
        logins.push_back(std::move(login));
      }
    }
    return logins;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string teaConfigFile(const World& world) {
  std::string home = world.env("HOME");
  std::string xdg = world.env("XDG_CONFIG_HOME");
  std::string file;
  // XDG paths must be absolute; a relative one is ignored.
  if (!xdg.empty() && xdg.front() == '/') {
    file = cleanPath(xdg + "/tea/config.yml");
  } else if (!home.empty()) {
#ifdef __APPLE__
    file = cleanPath(home + "/Library/Application Support/tea/config.yml");
#else
    file = cleanPath(home + "/.config/tea/config.yml");
#endif
  }
  struct stat st;
  if (!file.empty() && ::stat(file.c_str(), &st) == 0) return file;
  // tea's old file, used only when the current one does not exist.
  if (!home.empty()) {
    std::string legacy = cleanPath(home + "/.tea/tea.yml");
    if (::stat(legacy.c_str(), &st) == 0) return legacy;
  }
  return file;
}

TeaLookup lookUpTeaLogin(const World& world, const std::string& host) {
  TeaLookup found;
  // An empty host name is what a URL without authority has: it names no server.
  if (host.empty()) return found;
  found.file = teaConfigFile(world);
  if (found.file.empty()) return found;
  Result<std::optional<std::string>> text = readFile(found.file, kMaxTeaConfigBytes);
  if (!text || !*text) return found;
  std::optional<std::vector<TeaLogin>> logins = decodeTeaConfig(**text);
  if (!logins) return found;
  const int64_t now = world.now ? world.now().unixSeconds() : TimePoint::now().unixSeconds();
  for (const TeaLogin& login : *logins) {
    std::optional<std::string> name = urlHostName(login.url);
    if (!name || *name != host) continue;
    // A login without a token keeps it elsewhere (newer tea's OAuth logins
    // use the system keyring): a later login for the host may have one.
    if (login.token.empty()) {
      if (found.problem == TeaLookup::Problem::kNoLogin) {
        found.problem = TeaLookup::Problem::kTokenElsewhere;
        found.login = login.name;
      }
      continue;
    }
    if (login.tokenExpiry > 0 && login.tokenExpiry <= now) {
      if (found.problem != TeaLookup::Problem::kExpired) {
        found.problem = TeaLookup::Problem::kExpired;
        found.login = login.name;
        found.expiry = login.tokenExpiry;
      }
      continue;
    }
    found.problem = TeaLookup::Problem::kNone;
    found.token = login.token;
    found.login = login.name;
    found.insecure = login.insecure;
    return found;
  }
  return found;
}

std::string tokenFromTeaConfig(const World& world, const std::string& host) {
  return lookUpTeaLogin(world, host).token;
}

std::optional<std::string> tokenFromTeaConfigText(const std::string& text, const std::string& host) {
  std::optional<std::vector<TeaLogin>> logins = decodeTeaConfig(text);
  if (!logins) return std::nullopt;
  for (const TeaLogin& login : *logins) {
    std::optional<std::string> name = urlHostName(login.url);
    if (name && *name == host && !login.token.empty()) return login.token;
  }
  return std::nullopt;
}

void warnIfReadableByOthers(const World& world, const std::string& file) {
  struct stat st;
  if (file.empty() || world.err == nullptr || ::stat(file.c_str(), &st) != 0) return;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  *world.err << fmt::format(
      "warning: {} is readable by other users (mode {:04o}); it holds your Forgejo tokens: "
      "chmod 600 {}\n",
      file, static_cast<unsigned>(st.st_mode & 07777), quote(file));
}

}  // namespace tolva
