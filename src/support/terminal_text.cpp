/*
 * Builds table cells whose column count goes up by one for each decoded character or undecodable
 * byte, and shortens them to a width. Cutting trusts that count to decide whether the text needs
 * any work.
 */
#include "support/terminal_text.h"

#include <algorithm>
#include <cstdint>

#include "support/utf8.h"

namespace tolva {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool blanked(uint32_t r) {
  const bool control = r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0);
  const bool reorders = r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
                        (r >= 0x2066 && r <= 0x2069);
  return control || reorders;
}

}  // namespace

TerminalCell terminalText(std::string_view s) {
  TerminalCell cell;
  while (!s.empty()) {
    const utf8::Rune r = utf8::decode(s);
    if (r.width == 0) {
      utf8::append(cell.text, utf8::kReplacement);
      // Dropping a single byte lets decoding resume at the next one, so a bad byte cannot swallow
      // a valid character after it.
      s.remove_prefix(1);
    } else {
      if (blanked(r.value)) {
        cell.text += ' ';
      } else {
        cell.text.append(s.substr(0, r.width));
      }
      s.remove_prefix(r.width);
    }
    ++cell.columns;
  }
  return cell;
}

TerminalCell cutTerminalText(const TerminalCell& cell, std::size_t columns) {
  if (cell.columns <= columns) return cell;
  TerminalCell out;
  if (columns == 0) return out;
  std::string_view s = cell.text;
  // Stops one column early to leave room for the ellipsis: 5 columns cut to 3 keep two characters.
  while (out.columns + 1 < columns && !s.empty()) {
    const std::size_t w = std::max<std::size_t>(1, utf8::decode(s).width);
    out.text.append(s.substr(0, w));
    s.remove_prefix(w);
    ++out.columns;
  }
  out.text += kEllipsis;
  ++out.columns;
  return out;
}

}  // namespace tolva
