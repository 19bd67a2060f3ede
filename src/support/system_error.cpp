/*
 * Lowers only an ASCII capital at the start; the rest keeps strerror's spelling.
 */
#include "support/system_error.h"

#include <cstring>

namespace tolva {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace tolva
