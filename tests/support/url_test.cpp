#include "support/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolva {
namespace {

TEST(UrlHostName, HostOfEveryUrlFormOrNothing) {
  struct Case {
    std::string url;
    std::optional<std::string> host;  // nullopt: does not parse
  } cases[] = {
      {"https://forge.example", "forge.example"},
      {"https://forge.example:3000/path?q=1#frag", "forge.example"},
      {"https://user:p%40ss@forge.example/", "forge.example"},
      {"https://a@b@forge.example", "forge.example"},
      {"HTTPS://Forge.Example", "Forge.Example"},
      {"https://[fe80::1%25en0]:8080/", "fe80::1%en0"},
      {"https://[::1]", "::1"},
      {"https://forge.example:", "forge.example"},
      {"//forge.example/x", "forge.example"},
      {"https://caf%C3%A9.example", "caf\xC3\xA9.example"},
      {"https:///path", ""},
      {"forge.example", ""},
      {"forge.example:3000", ""},  // scheme "forge.example", opaque
      {"mailto:a@b", ""},
      {"", ""},
      {"*", ""},
      {"/just/a/path", ""},
      {"https://forge.example:30x0", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[::1]x", std::nullopt},
      {"https://for ge.example", std::nullopt},
      {"https://forge%41.example", std::nullopt},  // escaped ASCII in a host
      {"https://forge.example/%zz", std::nullopt},
      {"https://forge.example/#%zz", std::nullopt},
      {"https://us er@forge.example", std::nullopt},
      {"https://forge.example\n", std::nullopt},
      {":foo", std::nullopt},
      {"a:b/c:d", ""},        // scheme "a", opaque
      {"1a:b", std::nullopt},  // no scheme, colon in the first segment
  };
  for (const Case& c : cases) {
    EXPECT_EQ(urlHostName(c.url), c.host) << c.url;
  }
}

TEST(UrlPort, NamedPortElseTheSchemesOwn) {
  struct Case {
    std::string url;
    std::optional<uint16_t> port;
  } cases[] = {
      {"http://127.0.0.1:18090/", 18090},
      {"http://127.0.0.1", 80},
      {"HTTPS://forge.example/x", 443},
      {"http://[::1]:9000/healthz", 9000},
      {"http://[::1]/", 80},
      {"http://user:pw@host:8443/", 8443},
      {"http://host:/", 80},
      {"ftp://host/", std::nullopt},
      {"http://host:99999/", std::nullopt},
      {"http://host:0/", std::nullopt},
      {"http://host:8x/", std::nullopt},
      {"/just/a/path", std::nullopt},
      {"http://bad host/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(urlPort(c.url), c.port) << c.url;
}

TEST(LooksLikeUrl, SchemeAndSlashesOnly) {
  struct Case {
    std::string text;
    bool url;
  } cases[] = {
      {"http://127.0.0.1:1", true}, {"https://forge.example", true}, {"git+ssh://x", true},
      {"forge.example", false},     {"127.0.0.1:3000", false},      {"[::1]:3000", false},
      {"://forge.example", false},  {"1http://x", false},           {"forge.example/x://y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeUrl(c.text), c.url) << c.text;
}

}  // namespace
}  // namespace tolva
