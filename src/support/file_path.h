// Lexical handling of "/"-separated POSIX paths: cleaning, joining and
// splitting them as text. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace tolva {

// The shortest equivalent path: repeated and trailing "/" removed, "."
// elements dropped, ".." resolved against the element before it (at the root
// a ".." is dropped; at the start of a relative path it stays). "" gives ".".
std::string cleanPath(std::string_view path);

// The last element, trailing slashes ignored: "/a/b/" gives "b", "/" gives
// "/", "" gives ".".
std::string pathBase(std::string_view path);

// Everything but the last element, cleaned: "/a/b" gives "/a", "a" gives ".".
std::string pathDir(std::string_view path);

}  // namespace tolva
