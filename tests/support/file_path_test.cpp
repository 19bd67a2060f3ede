/*
 * Runs tables of paths through cleanPath, pathBase and pathDir, which work on the text alone, so
 * none of the paths has to exist.
 */
#include "support/file_path.h"

#include <gtest/gtest.h>

#include <string>

namespace tolva {
namespace {

TEST(CleanPath, ResolvesLexically) {
  // In "../a/./b/../../.." the "." is dropped, b and a each cancel one "..", and the last ".." has
  // nothing left to cancel: "../..".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/u/.config/tea/config.yml", "/home/u/.config/tea/config.yml"},
      {"/home/u//.config/./tea/config.yml", "/home/u/.config/tea/config.yml"},
      {"/home/u/../v/x", "/home/v/x"},
      {"/../x", "/x"},
      {"/../a", "/a"},
      {"rel/../../x", "../x"},
      {"../a/./b/../../..", "../.."},
      {"", "."},
      {"/", "/"},
      {"a/", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(PathElements, FollowFilepathRules) {
  struct Case {
    std::string path, base, dir;
  };
  // The directory comes back cleaned: "/a/../b/c" gives "/b".
  const Case cases[] = {
      {"/a/b/c", "c", "/a/b"}, {"/a/b/", "b", "/a/b"}, {"/", "/", "/"},     {"", ".", "."},
      {"a", "a", "."},         {"a/b", "b", "a"},      {"//a//b", "b", "/a"}, {"/a/../b/c", "c", "/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathBase(c.path), c.base) << c.path;
    EXPECT_EQ(pathDir(c.path), c.dir) << c.path;
  }
}

}  // namespace
}  // namespace tolva
