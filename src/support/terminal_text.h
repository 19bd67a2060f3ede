// Texts from outside (forge titles, user names, relay entries) made safe to
// print in a terminal table: one display column per character, nothing that
// moves the cursor, colours the screen or reorders the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolva {

struct TerminalCell {
  std::string text;
  std::size_t columns = 0;
};

// The terminal-safe form of `text`: line breaks, tabs and the other control
// characters (C0, DEL, C1) and the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) become spaces; bytes that are not UTF-8 become U+FFFD.
TerminalCell terminalText(std::string_view text);

// The first `columns` columns of a safe text, the last one "…" when cut.
TerminalCell cutTerminalText(const TerminalCell& cell, std::size_t columns);

}  // namespace tolva
