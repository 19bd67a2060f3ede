/*
 * Cleans and splits slash-separated paths as text: cleanPath() rebuilds a path from a stack of its
 * elements, pathDir() passes it everything up to the last slash, and pathBase() works by trimming
 * alone.
 */
#include "support/file_path.h"

#include <vector>

#include "support/text.h"

namespace tolva {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : splitOn(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" pushes "a", pops it, then keeps the second ".." as nothing is left to cancel,
      // giving "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string pathDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Keeping the slash makes the head of "/a" come out as "/", not ".".
  std::string_view head = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return cleanPath(head);
}

}  // namespace tolva
