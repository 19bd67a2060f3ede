/*
 * Takes scheme and host out of a URL while checking the syntax around them, tells whether text
 * starts like a URL, and escapes query text. urlHostName and urlPort both run schemeAndHost, which
 * cuts the text up and hands an authority to parseAuthority and parseHost; a syntax failure
 * travels up as nullopt. The host comes back decoded but still with port and brackets, and each
 * caller then takes its own part of it.
 */
#include "support/url.h"

namespace tolva {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked the digit with isHex: whatever is not 0-9 or a-f is computed as an
// upper-case letter.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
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

enum class Part { kHost, kZone, kOther };

// Checks the escapes of `s` and decodes them; nullopt when malformed. In a host
// only non-ASCII bytes (and "%25") may be escaped, and plain ASCII bytes must be
// host bytes.
std::optional<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside `s`: for "%4" at i = 0, i + 2 equals the size, so it fails
      // before s[2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      bool pct25 = s.substr(i, 3) == "%25";
      // A first digit below 8 means a byte under 0x80, so "%41" is refused in a host while "%C3"
      // passes and decodes to 12 * 16 + 3 = 195.
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && !pct25) return std::nullopt;
      unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A zone may escape ASCII too, but the decoded byte must be one a host could hold; a blank
      // and the "%" from "%25" are exempt, as allowedInHost refuses both.
      if (part == Part::kZone && !pct25 && v != ' ' && (v >= 0x80 || !allowedInHost(v))) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if (part != Part::kOther && c < 0x80 && !allowedInHost(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// A bare ":" passes too. The number's range is not checked here but in urlPort, so a host with
// ":99999" still parses.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    size_t zone = host.substr(0, close).find("%25");
    // The pieces follow different escape rules, so each is decoded alone: "[fe80::1%25en0]:80"
    // splits into "[fe80::1", "%25en0" and "]:80" and is joined again as "[fe80::1%en0]:80".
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
  // The last "@" ends the user information, so "a@b@h" has host "h"; validUserinfo lets the
  // earlier one through.
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::nullopt;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return std::nullopt;
    size_t colon = userinfo.find(':');
    // The decoded user name and password are thrown away; unescape runs only to reject malformed
    // escapes, since validUserinfo lets every "%" pass.
    if (!unescape(userinfo.substr(0, colon), Part::kOther)) return std::nullopt;
    if (colon != std::string_view::npos && !unescape(userinfo.substr(colon + 1), Part::kOther)) {
      return std::nullopt;
    }
  }
  return host;
}

// Host name from "host:port" / "[v6]:port": port and brackets removed.
std::string hostWithoutPort(std::string host) {
  size_t colon = host.rfind(':');
  // The digit check keeps an IPv6 literal whole: in "[::1]" the last colon starts ":1]", which is
  // no port, so only the brackets go. "[::1]:80" must lose ":80" first, so that "]" is last when
  // the brackets are looked for.
  if (colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

struct SchemeAndHost {
  std::string scheme;  // as written
  std::string host;    // with its port, brackets and all
};

// The result owns its strings and may outlive `rawUrl`. An empty host is a valid result, as for a
// URL without an authority; nullopt means malformed text.
std::optional<SchemeAndHost> schemeAndHost(std::string_view rawUrl) {
  std::string_view u = rawUrl;
  std::string_view frag;
  bool hasFrag = false;
  if (size_t hash = u.find('#'); hash != std::string_view::npos) {
    frag = u.substr(hash + 1);
    u = u.substr(0, hash);
    hasFrag = true;
  }
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string host;
  std::string_view schemeSeen;
  if (u != "*") {
    // Scheme: a letter, then letters, digits, "+", "-", "."; then ":".
    std::string_view scheme;
    std::string_view rest = u;
    for (size_t i = 0; i < u.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(u[i]);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        if (i == 0) break;
        continue;
      }
      if (c == ':') {
        if (i == 0) return std::nullopt;  // missing protocol scheme
        scheme = u.substr(0, i);
        schemeSeen = scheme;
        rest = u.substr(i + 1);
      }
      break;
    }
    size_t q = rest.find('?');
    if (q != std::string_view::npos) rest = rest.substr(0, q);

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
      if (!unescape(path, Part::kOther)) return std::nullopt;
    }
  }
  if (hasFrag && !frag.empty() && !unescape(frag, Part::kOther)) return std::nullopt;
  return SchemeAndHost{std::string(schemeSeen), std::move(host)};
}

}  // namespace

std::optional<std::string> urlHostName(std::string_view rawUrl) {
  std::optional<SchemeAndHost> parsed = schemeAndHost(rawUrl);
  if (!parsed) return std::nullopt;
  return hostWithoutPort(std::move(parsed->host));
}

std::optional<uint16_t> urlPort(std::string_view rawUrl) {
  std::optional<SchemeAndHost> parsed = schemeAndHost(rawUrl);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  std::string_view host = parsed->host;
  const size_t colon = host.rfind(':');
  const size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
      colon + 1 < host.size()) {
    unsigned port = 0;
    for (char c : host.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps `port` from overflowing however long the text is: it never
      // exceeds 65535 * 10 + 9 = 655359.
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    return static_cast<uint16_t>(port);
  }
  std::string scheme = parsed->scheme;
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme == "http") return uint16_t{80};
  if (scheme == "https") return uint16_t{443};
  return std::nullopt;
}

bool looksLikeUrl(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep ch >> 4 within 0 to 15 for non-ASCII text; a negative char would index
  // outside kHex.
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0x0F];
    }
  }
  return out;
}

}  // namespace tolva
