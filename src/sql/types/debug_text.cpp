/*
 * Writes text as a quoted, escaped literal in a single pass. Printable ASCII is copied byte by
 * byte; the rest is decoded one character at a time and either copied whole or escaped. What
 * counts as printable or grapheme-extending comes from ICU's tables, so the output follows the
 * Unicode version that ICU carries.
 */
#include "sql/types/debug_text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

// Printable unless a separator (other than the space), a control or format
// character, a surrogate, a private-use or an unassigned code point.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: return false;
    default: return true;
  }
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      if (b == '\\' || b == '"') out.push_back('\\');
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Utf8Char d = decode_utf8_char(text, i);
    const char32_t c = d.valid ? d.code_point : U'\uFFFD';
    switch (c) {
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (!d.valid || !is_printable(c) ||
            u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
          if (d.valid) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
          } else {
            out += "\\u{fffd}";
          }
        } else {
          out.append(text.substr(i, d.length));
        }
    }
    i += d.length;
  }
  out.push_back('"');
}

}  // namespace viduvurar::sql
