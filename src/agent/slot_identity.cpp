#include "agent/slot_identity.h"

#include <fmt/format.h>

#include <ostream>

#include "agent/agent_options.h"
#include "support/file_path.h"
#include "support/integer_scan.h"

namespace tolva::agent {
namespace {

constexpr std::string_view kSlotPrefix = "tolva-slot-";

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

Status runSlotInfo(const SlotInfoOptions& /*opts*/, World& world) {
  Result<SlotInfo> info = currentSlotInfo(world);
  if (!info) return fail(info.error());
  *world.out << fmt::format("slot={}\nport={}\n", info->name, info->port);
  return ok();
}

}  // namespace tolva::agent
