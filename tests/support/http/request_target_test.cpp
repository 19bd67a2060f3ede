/*
 * Checks that decodedPath drops scheme, host and query from a request target and decodes its
 * percent escapes, with "/" as the path where none is left.
 */
#include "support/http/request_target.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

TEST(DecodedPath, ReducesTargetsToTheirDecodedPath) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/wakeup", "/wakeup"},
      {"/slots?x=1&y=2", "/slots"},
      {"/a%2Fb", "/a/b"},
      {"/%41%62", "/Ab"},
      {"/%zz", "/%zz"},            // invalid escape kept
      {"/%4", "/%4"},              // cut escape kept
      {"/100%", "/100%"},
      {"/q%3Fx?y", "/q?x"},        // an escaped "?" is no query
      {"http://host:1/healthz?z", "/healthz"},
      {"HTTPS://host", "/"},
      {"http://host?x", "/"},
      {"", "/"},
      {"*", "/*"},
      {"?only", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodedPath(c.target), c.path) << c.target;
  }
  // The length is spelled out because a plain literal would end at the zero byte, leaving just
  // "/".
  EXPECT_EQ(decodedPath("/%00nul"), std::string("/\0nul", 5));
}

}  // namespace
}  // namespace tolva
