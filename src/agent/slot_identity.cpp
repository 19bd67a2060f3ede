#include "agent/slot_identity.h"

#include <fmt/format.h>

#include <ostream>
#include <vector>

#include "agent/agent_options.h"
#include "agent/integer_scan.h"

namespace tolva::agent {
namespace {

constexpr std::string_view kSlotPrefix = "tolva-slot-";

// The identity named by one path element, if it is a slot directory.
std::optional<SlotInfo> slotFromElement(const std::string& element) {
  if (!std::string_view(element).starts_with(kSlotPrefix)) return std::nullopt;
  std::optional<int64_t> n = scanDecimalInteger(std::string_view(element).substr(kSlotPrefix.size()));
  if (!n || *n <= 0) return std::nullopt;
  // Two's-complement wrap-around for absurdly large N, as the integer type of
  // the port does: no bound is checked here.
  int64_t port = static_cast<int64_t>(static_cast<uint64_t>(*n) + static_cast<uint64_t>(kSlotPortBase));
  return SlotInfo{element, port};
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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
  std::string_view head = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return cleanPath(head);
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string p(path);
  for (;;) {
    if (std::optional<SlotInfo> info = slotFromElement(pathBase(p))) return *info;
    std::string parent = pathDir(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  return fail(fmt::format("not inside a tolva-slot-N worktree (current path: {})", path));
}

Result<SlotInfo> currentSlotInfo(const World& world) {
  Result<std::string> cwd = world.cwd();
  if (!cwd) return failWrap("getting working directory", cwd.error());
  return slotInfoFromPath(*cwd);
}

Status runSlotInfo(World& world) {
  Result<SlotInfo> info = currentSlotInfo(world);
  if (!info) return fail(info.error());
  *world.out << fmt::format("slot={}\nport={}\n", info->name, info->port);
  return ok();
}

}  // namespace tolva::agent
