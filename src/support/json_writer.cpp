#include "support/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "support/integer_parse.h"
#include "support/json_scanner.h"
#include "support/utf8.h"

namespace tolva {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// C1 controls and the characters that change the direction of displayed
// text (marks, embeddings, overrides, isolates).
bool steersDisplay(uint32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// With `escapeSteering`, the characters of steersDisplay are written as
// \uXXXX escapes too.
void appendJsonString(std::string& out, std::string_view s, bool escapeSteering = false) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool safe = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      if (safe) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other control bytes (\b and \f included) and < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(s.substr(i));
    if (r.width == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029 || (escapeSteering && steersDisplay(r.value))) {
      flush();
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.value >> shift) & 0xF];
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  flush();
  out += '"';
}

// Re-indents compact JSON text whose first byte sits at nesting depth `depth`.
void appendIndented(std::string& out, std::string_view compact, size_t depth, int indent) {
  auto newline = [&](size_t d) {
    out += '\n';
    out.append(d * static_cast<size_t>(indent), ' ');
  };
  bool inString = false, escaped = false, needIndent = false;
  for (char c : compact) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (needIndent && c != ']' && c != '}') {
      needIndent = false;
      newline(++depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        needIndent = true;  // "{}" and "[]" stay on one line
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          newline(--depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendJsonString(out, s);
  return out;
}

std::string jsonNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  // The shortest digits that read back as v, as "d.ddde+XX"; fixed notation is
  // built from the same digits, so large values end in zeros (1e20 and
  // 18446744073709552000) instead of their exact binary expansion.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exponent = static_cast<int>(parseInt64(sci.substr(e + 1)).value_or(0));
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int absExp = exponent < 0 ? -exponent : exponent;
    // Negative exponents have no leading zero (1e-7); positive ones here are >= 21.
    out += std::to_string(absExp);
    return out;
  }
  const int n = static_cast<int>(digits.size());
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    out.append(digits, 0, static_cast<size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (indent_ > 0) newline();
  ++top.count;
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  const Level level = stack_.back();
  stack_.pop_back();
  if (indent_ > 0 && level.count > 0) newline();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  const Level level = stack_.back();
  stack_.pop_back();
  if (indent_ > 0 && level.count > 0) newline();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  Level& top = stack_.back();
  if (top.count > 0) out_ += ',';
  if (indent_ > 0) newline();
  ++top.count;
  appendJsonString(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::untrustedString(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s, /*escapeSteering=*/true);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  beforeValue();
  out_ += jsonNumber(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view encoded) {
  beforeValue();
  // Written like any other value: compact, escaped, and indented to fit.
  Result<std::string> compact = compactJson(encoded);
  const std::string_view text = compact ? std::string_view(*compact) : encoded;
  if (indent_ > 0 && compact) {
    appendIndented(out_, text, stack_.size(), indent_);
  } else {
    out_ += text;
  }
  return *this;
}

JsonWriter& JsonWriter::scalar(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      return boolean(v.get<bool>());
    case T::number_integer:
      return number(static_cast<double>(v.get<int64_t>()));
    case T::number_unsigned:
      return number(static_cast<double>(v.get<uint64_t>()));
    case T::number_float: {
      // The token "-0" reads as the integer 0 and is written "0"; a float
      // that is negative zero ("-0.0", or "-1e-400" rounded) is written the
      // same way, so that writing what was read back gives the same text.
      const double d = v.get<double>();
      return number(d == 0 ? 0.0 : d);
    }
    case T::string:
      return string(v.get_ref<const std::string&>());
    default:
      return null();
  }
}

JsonWriter& JsonWriter::value(const nlohmann::json& root) {
  // Walks the tree with a stack of its own instead of recursing: the reader
  // takes values nested thousands deep, far more than a small thread stack
  // has room for in nested calls.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const nlohmann::json* pending = &root;
  for (;;) {
    if (pending != nullptr) {
      if (pending->is_array()) {
        beginArray();
        open.push_back({pending, pending->cbegin()});
      } else if (pending->is_object()) {
        // The object's map keeps its keys in ascending byte order.
        beginObject();
        open.push_back({pending, pending->cbegin()});
      } else {
        scalar(*pending);
      }
      pending = nullptr;
    }
    if (open.empty()) return *this;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_array()) {
        endArray();
      } else {
        endObject();
      }
      open.pop_back();
      continue;
    }
    if (top.container->is_object()) key(top.next.key());
    pending = &*top.next;
    ++top.next;
  }
}

namespace {

// A run of plain string bytes as it is written compactly: "<" ">" "&" U+2028
// and U+2029 escaped, the rest as it is. Invalid UTF-8 clears `validUtf8`.
void appendStringRun(std::string& out, std::string_view run, bool& validUtf8) {
  // The bytes that need a look: "<" ">" "&" and the start of a multi-byte
  // sequence (or a stray byte of one).
  static constexpr auto kNeedsLook = [] {
    std::array<bool, 256> look{};
    look['<'] = look['>'] = look['&'] = true;
    for (int c = 0x80; c < 0x100; ++c) look[c] = true;
    return look;
  }();
  size_t start = 0;
  for (size_t i = 0; i < run.size();) {
    const auto c = static_cast<unsigned char>(run[i]);
    if (!kNeedsLook[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {  // "<" ">" "&"
      out.append(run.substr(start, i - start));
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      start = ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(run.substr(i));
    if (r.width == 0) {
      validUtf8 = false;
      ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(run.substr(start, i - start));
      out += "\\u202";
      out += kHex[r.value & 0xF];
      start = i + r.width;
    }
    i += r.width;
  }
  out.append(run.substr(start));
}

}  // namespace

Status appendCompactJson(std::string& out, std::string_view text) {
  const size_t before = out.size();
  auto failWith = [&](std::string message) -> Status {
    out.resize(before);
    return fail(std::move(message));
  };
  out.reserve(before + text.size());
  JsonScanner scanner;
  bool validUtf8 = true;
  for (size_t i = 0; i < text.size();) {
    // Strings are most of a message: their plain bytes go over in runs, the
    // scanner sees the rest one byte at a time.
    if (const size_t run = scanner.plainStringRun(text.substr(i)); run > 0) {
      appendStringRun(out, text.substr(i, run), validUtf8);
      i += run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const JsonScanner::Code code = scanner.step(c);
    if (code == JsonScanner::kError) return failWith(scanner.error());
    // White space between tokens, and after the value, is dropped. Bytes
    // outside strings are ASCII or the scanner has refused them.
    if (code != JsonScanner::kSkipSpace && code != JsonScanner::kEnd) out += static_cast<char>(c);
    ++i;
  }
  if (scanner.eof() == JsonScanner::kError) return failWith(scanner.error());
  if (!validUtf8) return failWith("invalid UTF-8 in JSON text");
  return {};
}

Result<std::string> compactJson(std::string_view text) {
  std::string out;
  if (Status done = appendCompactJson(out, text); !done) return fail(done.error());
  return out;
}

}  // namespace tolva
