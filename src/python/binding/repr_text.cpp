/*
 * Renders strings, booleans and floats for `__repr__` without touching the interpreter.
 * quoted_text walks UTF-8 one code point at a time and asks prints whether to copy or escape it.
 * The float functions handle NaN and infinities first, then let std::to_chars choose the digits;
 * shortest_f32 lays those digits out again itself.
 */
#include "python/binding/repr_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace viduvurar::python {
namespace {

void append_code_escape(std::string& out, std::uint32_t cp) { out += fmt::format("\\u{{{:x}}}", cp); }

bool prints(UChar32 c, bool first) {
  // The plain space is a space separator too and would be refused below; other separators, such as
  // the no-break space, are escaped.
  if (c == 0x20) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: break;
  }
  // A combining character opening the text would attach to the quote.
  return !(first && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND));
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  bool first = true;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      append_code_escape(out, s[start]);
      i = start + 1;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      out += "\\0";
    } else if (!prints(c, first)) {
      append_code_escape(out, static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    first = false;
  }
  out += '"';
  return out;
}

const char* bool_text(bool b) noexcept { return b ? "true" : "false"; }

std::string shortest_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero is settled here, with its sign kept, so the exponent test below sees nonzero values only.
  if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest digits that read back as the same float, in scientific form:
  // [-]d[.ddd]e[+-]x.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 1.5e16 has digits "15" and exponent 16, giving "1.5e16"; a single digit gets no point, as in
  // "1e-5".
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  std::string out = sign;
  // For 0.00123 the digits are "123" and the exponent -3, so two zeros follow "0.".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  // 1500 has digits "15" and int_len 4: two zeros are added, then ".0".
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    return out + ".0";
  }
  // 12.5 has digits "125" and int_len 2, so the point falls after "12".
  out += digits.substr(0, int_len) + "." + digits.substr(int_len);
  return out;
}

std::string fixed_f32(float value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The largest float has 39 integer digits; with sign and point that leaves room for 87 decimals.
  char buf[128];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

}  // namespace viduvurar::python
