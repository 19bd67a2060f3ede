/*
 * Finds the API token for a Forgejo host, in the environment or in tea's YAML configuration, and
 * words the error when there is none. urlHostName reduces a login's URL to a bare host name
 * through parseAuthority, parseHost and hostWithoutPort, refusing malformed text on the way.
 * decodeTeaConfig turns the file's text into TeaLogin records, and lookUpTeaLogin walks them in
 * file order, comparing host names. resolveTokenWithSource tries FORGEJO_TOKEN first and turns the
 * lookup's problem into a token or an error. Nothing is cached between calls: a lookup reads the
 * file anew.
 */
#include "clients/forgejo_token.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "support/file_path.h"
#include "support/quote.h"
#include "support/time_point.h"

namespace tolva {
namespace {

// ---- URL host names: the authority of a URL taken apart, escapes checked ----

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that isHex accepts: whatever is neither a digit nor a to f is computed as an
// upper-case letter, so other input gives a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Compares ASCII ranges, so the result does not depend on the locale and bytes from 0x80 up are
// never letters.
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII bytes that may appear unescaped in a host (reg-name, ":port", "[v6]").
bool allowedInHost(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

// Selects the rules of unescape: kHost is the strictest, kZone is for the part of a bracketed
// address from "%25" on, and kOther (user information, path, fragment) checks only that escapes
// are well formed.
enum class Part { kHost, kZone, kOther };

// Checks the escapes of `s` and decodes them; nullopt when malformed. In a host
// only non-ASCII bytes (and "%25") may be escaped, and plain ASCII bytes must be
// host bytes.
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2 is not
      // below the size 3, so it is malformed.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      bool pct25 = s.substr(i, 3) == "%25";
      // A first digit below 8 means an ASCII byte: "%41" is refused in a host although a plain "A"
      // is allowed, while "%C3" passes.
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && !pct25) return std::nullopt;
      // "%2F" gives 2 << 4 | 15 = 47, the slash.
      unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A zone may escape ASCII, but only bytes a host could hold, a space or the percent sign
      // itself: "%20" passes, "%2F" and "%C3" do not.
      if (part == Part::kZone && !pct25 && v != ' ' && (v >= 0x80 || !allowedInHost(v))) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    // Unescaped bytes from 0x80 up pass in every part, and kOther lets all plain bytes through.
    if (part != Part::kOther && c < 0x80 && !allowedInHost(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Accepts "", ":" and ":" with digits. The number's range is not looked at, so ":99999" passes.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks and decodes a host, leaving brackets and port in place for hostWithoutPort to remove.
std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    // "[fe80::1%25eth0]:3000" is decoded as "[fe80::1", "%25eth0" and "]:3000", giving
    // "[fe80::1%eth0]:3000". The middle piece needs kZone, whose rules on escapes differ from the
    // host's.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Part::kHost);
      auto b = unescape(host.substr(zone, close - zone), Part::kZone);
      auto c = unescape(host.substr(close), Part::kHost);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Part::kHost);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      // The percent sign passes because parseAuthority checks the escapes afterwards, and "@"
      // because the authority is split at its last one.
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// The host part of an authority ("user:pass@host:port"), still with its port.
std::optional<std::string> parseAuthority(std::string_view authority) {
  // The last "@" separates: "a@b@forge" has the user information "a@b" and the host "forge".
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::nullopt;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return std::nullopt;
    size_t colon = userinfo.find(':');
    // Name and password are decoded only to check their escapes; the results are dropped. Without
    // a colon, substr up to npos takes the whole text.
    if (!unescape(userinfo.substr(0, colon), Part::kOther)) return std::nullopt;
    if (colon != std::string_view::npos && !unescape(userinfo.substr(colon + 1), Part::kOther)) {
      return std::nullopt;
    }
  }
  return host;
}

// Host name from "host:port" / "[v6]:port": port and brackets removed.
std::string hostWithoutPort(std::string host) {
  // "[::1]:3000" loses ":3000" and then its brackets, giving "::1". In "[::1]" the last colon
  // starts ":1]", which is no port, so only the brackets go. The port must go first, or the
  // closing bracket would not be the last character.
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// ---- the tea configuration ----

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

// A value that does not convert reads as false and does not spoil the rest of the file, as with
// decodeInt.
bool decodeBool(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  try {
    return node.as<bool>();
  } catch (const YAML::Exception&) {
    return false;
  }
}

std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  for (;;) {
    // A read interrupted by a signal (EINTR) matches none of the branches below, so the loop reads
    // again.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;  // a directory, an I/O error
    }
  }
  ::close(fd);
  return data;
}

// A string field: null reads as "", any other scalar as its text, a mapping
// or sequence is a type error.
bool decodeString(const YAML::Node& node, std::string& into) {
  if (node.IsNull()) {
    into.clear();
    return true;
  }
  if (!node.IsScalar()) return false;
  // The scalar's text is taken unconverted: a token written as 0123 without quotes stays "0123".
  into = node.Scalar();
  return true;
}

// A mapping whose keys repeat does not decode.
bool hasDuplicateKeys(const YAML::Node& map) {
  std::set<std::string> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // Keys that are mappings or sequences have no text to compare and are passed over.
    if (!it->first.IsScalar()) continue;
    if (!seen.insert(it->first.Scalar()).second) return true;
  }
  return false;
}

// Decodes the file's "logins" (each with "url" and "token"), ignoring every
// other key; nullopt when the text is not such a document.
std::optional<std::vector<TeaLogin>> decodeTeaConfig(const std::string& text) {
  try {
    // Malformed text makes YAML::Load throw; the handler below turns that into nullopt.
    const YAML::Node root = YAML::Load(text);
    std::vector<TeaLogin> logins;
    // An empty file is a valid configuration without logins: an empty list, not nullopt.
    if (!root.IsDefined() || root.IsNull()) return logins;
    if (!root.IsMap() || hasDuplicateKeys(root)) return std::nullopt;
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (!it->first.IsScalar() || it->first.Scalar() != "logins") continue;
      const YAML::Node list = it->second;
      if (list.IsNull()) continue;
      if (!list.IsSequence()) return std::nullopt;
      for (const YAML::Node& entry : list) {
        TeaLogin login;
        // An empty list item counts as a login with default fields. Having no token, it can never
        // supply one.
        if (entry.IsNull()) {
          logins.push_back(login);
          continue;
        }
        // One malformed entry rejects the whole file, and so does a url, token or name of the
        // wrong type. A bad token_expiry or insecure only falls back to 0 or false.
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

std::optional<std::string> urlHostName(std::string_view rawUrl) {
  std::string_view u = rawUrl;
  std::string_view frag;
  bool hasFrag = false;
  if (size_t hash = u.find('#'); hash != std::string_view::npos) {
    frag = u.substr(hash + 1);
    u = u.substr(0, hash);
    hasFrag = true;
  }
  // Control characters are refused before the fragment only; the fragment itself has just its
  // escapes checked, at the end.
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string host;
  if (u != "*") {
    // Scheme: a letter, then letters, digits, "+", "-", "."; then ":".
    std::string_view scheme;
    std::string_view rest = u;
    for (size_t i = 0; i < u.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(u[i]);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        // A digit or sign in front means there is no scheme: "3:x" keeps its whole text in rest
        // and is then refused for the colon in its first segment.
        if (i == 0) break;
        continue;
      }
      if (c == ':') {
        if (i == 0) return std::nullopt;  // missing protocol scheme
        scheme = u.substr(0, i);
        rest = u.substr(i + 1);
      }
      break;
    }
    size_t q = rest.find('?');
    // The query is cut off unchecked, so a bad escape in it does not matter.
    if (q != std::string_view::npos) rest = rest.substr(0, q);

    // A scheme not followed by a slash leaves no authority to read: "forge:3000" has the scheme
    // "forge" and returns an empty host name, which matches no server.
    bool opaque = false;
    if (rest.empty() || rest[0] != '/') {
      if (!scheme.empty()) {
        opaque = true;  // "mailto:x", "host:3000"
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return std::nullopt;  // first path segment in URL cannot contain colon
      }
    }
    if (!opaque) {
      std::string_view path = rest;
      if ((!scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        size_t slash = authority.find('/');
        path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        authority = authority.substr(0, slash);
        auto parsed = parseAuthority(authority);
        if (!parsed) return std::nullopt;
        host = std::move(*parsed);
      }
      // The path is not returned, but a bad escape in it still makes the whole URL unparsable.
      if (!unescape(path, Part::kOther)) return std::nullopt;
    }
  }
  if (hasFrag && !frag.empty() && !unescape(frag, Part::kOther)) return std::nullopt;
  return hostWithoutPort(std::move(host));
}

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
  // When neither file is found the current path is returned all the same; lookUpTeaLogin then
  // reports kNoLogin if it cannot read it.
  return file;
}

TeaLookup lookUpTeaLogin(const World& world, const std::string& host) {
  TeaLookup found;
  // An empty host name is what a URL without authority has: it names no server.
  if (host.empty()) return found;
  // Set before the file is read, so that the caller can still check the file's permissions when
  // its text does not decode.
  found.file = teaConfigFile(world);
  if (found.file.empty()) return found;
  std::optional<std::string> text = readWholeFile(found.file);
  if (!text) return found;
  std::optional<std::vector<TeaLogin>> logins = decodeTeaConfig(*text);
  if (!logins) return found;
  // The clock is read once, so all logins are judged against the same moment.
  const int64_t now = world.now ? world.now().unixSeconds() : TimePoint::now().unixSeconds();
  for (const TeaLogin& login : *logins) {
    std::optional<std::string> name = urlHostName(login.url);
    // A URL that does not parse only drops its own login. The comparison is exact, so "Forge" does
    // not match "forge".
    if (!name || *name != host) continue;
    // A login without a token keeps it elsewhere (newer tea's OAuth logins
    // use the system keyring): a later login for the host may have one.
    if (login.token.empty()) {
      // Recorded only while nothing else is: an earlier expired login stays the one reported.
      if (found.problem == TeaLookup::Problem::kNoLogin) {
        found.problem = TeaLookup::Problem::kTokenElsewhere;
        found.login = login.name;
      }
      continue;
    }
    // The expiry second itself counts as expired: with now at 1000, an expiry of 1000 is refused
    // and 1001 is usable.
    if (login.tokenExpiry > 0 && login.tokenExpiry <= now) {
      // Expiry outranks a token kept elsewhere: with A lacking a token and B and C expired, in
      // that order, B is reported.
      if (found.problem != TeaLookup::Problem::kExpired) {
        found.problem = TeaLookup::Problem::kExpired;
        found.login = login.name;
        found.expiry = login.tokenExpiry;
      }
      continue;
    }
    // Overwrites what passed-over logins left behind. An earlier expiry may remain in
    // found.expiry, which has a meaning only with kExpired.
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
    // An expired token is returned like any other; a login without one is passed over in favour of
    // a later match.
    if (name && *name == host && !login.token.empty()) return login.token;
  }
  return std::nullopt;
}

Result<ResolvedToken> resolveTokenWithSource(const World& world, const std::string& host) {
  std::string token = world.env("FORGEJO_TOKEN");
  // The variable serves any host, and tea's file is then not even looked at. The empty login and
  // false flag keep withInsecureLoginHint from altering errors.
  if (!token.empty()) return ResolvedToken{token, "", false};
  TeaLookup tea = lookUpTeaLogin(world, host);
  // Comes before the switch so that the warning also appears when the lookup ends in an error.
  warnIfReadableByOthers(world, tea.file);
  switch (tea.problem) {
    case TeaLookup::Problem::kNone:
      return ResolvedToken{tea.token, tea.login, tea.insecure};
    case TeaLookup::Problem::kTokenElsewhere:
      return fail(fmt::format(
          "no token found: tea login {} for {} keeps its token outside {} (in the system "
          "keyring); set FORGEJO_TOKEN or add a login with a token (tea login add --token)",
          quote(tea.login), host, tea.file));
    case TeaLookup::Problem::kExpired:
      return fail(fmt::format(
          "tea login {} for {}: its OAuth token expired at {}; refresh it with "
          "\"tea login oauth-refresh {}\" or set FORGEJO_TOKEN",
          quote(tea.login), host, TimePoint(tea.expiry, 0, 0).rfc3339(), tea.login));
    case TeaLookup::Problem::kNoLogin:
      break;
  }
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveToken(const World& world, const std::string& host) {
  // Drops the login name and the insecure flag; a caller that wants withInsecureLoginHint needs
  // resolveTokenWithSource.
  auto resolved = resolveTokenWithSource(world, host);
  if (!resolved) return fail(resolved.error());
  return resolved->token;
}

void warnIfReadableByOthers(const World& world, const std::string& file) {
  struct stat st;
  if (file.empty() || world.err == nullptr || ::stat(file.c_str(), &st) != 0) return;
  // Only the read bits count: 0640 leaves 040 and warns, while 0600 and 0611 leave 0.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  *world.err << fmt::format(
      "warning: {} is readable by other users (mode {:04o}); it holds your Forgejo tokens: "
      "chmod 600 {}\n",
      file, static_cast<unsigned>(st.st_mode & 07777), quote(file));
}

bool isTlsFailure(const Error& e) {
  // Judged by the wording of the root error alone, with case mattering, so a change in the
  // transport's messages changes the result.
  const std::string& m = e.root().message();
  return m.find("SSL") != std::string::npos || m.find("certificate") != std::string::npos ||
         m.find("TLS") != std::string::npos;
}

Error withInsecureLoginHint(Error cause, const ResolvedToken& source, const std::string& host) {
  if (!source.insecure || !isTlsFailure(cause)) return cause;
  return Error::wrapped(
      fmt::format("{} (tea login {} for {} is marked insecure, but tolva always verifies the "
                  "server's certificate: point SSL_CERT_FILE at the certificate authority that "
                  "signed it)",
                  cause.message(), quote(source.login), host),
      cause);
}

std::string tokenHost(std::string url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    // The order matters when both prefixes are stacked: https before http loses both, http before
    // https loses only the first.
    if (url.starts_with(scheme)) url.erase(0, scheme.size());
  }
  return url;
}

}  // namespace tolva
