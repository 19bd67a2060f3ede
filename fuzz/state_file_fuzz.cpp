// The dispatcher's state file as read at start.
//
// Property: a file that decodes, encoded and decoded again, encodes to the
// same bytes (decode -> encode -> decode -> encode is stable), so a restart
// that saves what it loaded never drifts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dispatcher/state_file.h"
#include "fuzz_check.h"

namespace {

std::string encoded(const tolva::dispatcher::PersistedState& state) {
  // The pieces point into the snapshot: it must outlive them.
  const tolva::dispatcher::StateSnapshot snapshot = tolva::dispatcher::snapshotOf(state);
  std::string storage, out;
  for (std::string_view piece : tolva::dispatcher::snapshotPieces(snapshot, storage)) out += piece;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolva::dispatcher;
  tolva::Result<PersistedState> state = decodeState(tolva::fuzz::asText(data, size));
  if (!state) return 0;
  std::string first = encoded(*state);
  tolva::Result<PersistedState> again = decodeState(first);
  FUZZ_CHECK(again.has_value(), first + "\n-> " + (again ? "" : again.error().message()));
  std::string second = encoded(*again);
  FUZZ_CHECK(second == first, first + "\n-> " + second);
  return 0;
}
