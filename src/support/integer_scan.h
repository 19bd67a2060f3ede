// Reading an integer from the front of a text the way scanf-style conversions
// do: leading blanks are skipped, the number is taken, and whatever follows it
// is ignored. A number that does not fit a signed 64-bit integer is no number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolva {

// "%d": blanks (a line break ends the scan unsuccessfully), an optional sign,
// then decimal digits.
std::optional<int64_t> scanDecimalInteger(std::string_view text);

// Free format ("%v" for an integer): like scanDecimalInteger, except that a
// 0x/0X prefix selects base 16, 0o/0O base 8, 0b/0B base 2 and a lone leading
// 0 base 8, and that underscores may separate digits ("1_000").
std::optional<int64_t> scanFreeFormatInteger(std::string_view text);

}  // namespace tolva
