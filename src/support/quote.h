// Go-style %q quoting: a double-quoted string literal with backslash escapes.
#pragma once

#include <string>
#include <string_view>

namespace tolva {

// Quotes `s` the way Go's strconv.Quote does: \a \b \f \n \r \t \v \\ \" escapes,
// other control bytes and DEL as \xNN, invalid UTF-8 bytes as \xNN, non-printable
// runes as \uNNNN / \UNNNNNNNN, printable runes (ASCII and beyond) kept as they are.
std::string quote(std::string_view s);

}  // namespace tolva
