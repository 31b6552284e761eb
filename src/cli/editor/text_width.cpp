/*
 * Measures UTF-8 text in terminal columns and steps through it by visible characters. Measuring
 * and stepping read the text through one decoder, which gives a code point, a byte length and a
 * validity flag, and ICU properties then decide the width. Both boundary functions ask
 * zero_width_at, so forward and backward steps group a base with its marks alike. Nothing is kept
 * between calls.
 */
#include "cli/editor/text_width.hpp"

#include <unicode/uchar.h>

#include "sql/types/text_util.hpp"

namespace viduvurar::cli {

int code_point_width(char32_t c) noexcept {
  // These two tests settle all of ASCII, so ICU is asked only from U+0080 up.
  if (c < 0x20 || c == 0x7F) return 0;
  if (c < 0x7F) return 1;
  const auto cp = static_cast<UChar32>(c);
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR: return 0;
    default: break;
  }
  if (c == 0x200B) return 0;  // zero width space (a Cf in some versions, Zs in others)
  const auto ea = static_cast<UEastAsianWidth>(u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH));
  return (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) ? 2 : 1;
}

std::size_t display_width(std::string_view text) noexcept {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    // Control bytes miss this shortcut and get width 0 below, so "a", a tab and "b" measure 2.
    if (b >= 0x20 && b < 0x7F) {
      ++width;
      ++pos;
      continue;
    }
    const sql::Utf8Char ch = sql::decode_utf8_char(text, pos);
    width += ch.valid ? static_cast<std::size_t>(code_point_width(ch.code_point)) : 1;
    pos += ch.length;
  }
  return width;
}

namespace {

// The 0x300 floor keeps control characters, which also have width 0, as steps of their own;
// without it a tab after a letter would be swallowed by the letter's step.
bool zero_width_at(std::string_view text, std::size_t pos) noexcept {
  const sql::Utf8Char ch = sql::decode_utf8_char(text, pos);
  return ch.valid && ch.code_point >= 0x300 && code_point_width(ch.code_point) == 0;
}

}  // namespace

// For "e", U+0301 (two bytes) and "x", a step from 0 lands on 3.
std::size_t next_char_boundary(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return text.size();
  pos += sql::decode_utf8_char(text, pos).length;
  while (pos < text.size() && zero_width_at(text, pos)) pos += sql::decode_utf8_char(text, pos).length;
  return pos;
}

std::size_t prev_char_boundary(std::string_view text, std::size_t pos) noexcept {
  while (pos > 0) {
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
    // The sequence found must end exactly at pos. In "a" followed by a lone 0x80, the walk back
    // reaches "a", whose length 1 is not 2, so only the stray byte is stepped over.
    if (sql::decode_utf8_char(text, start).length != pos - start) start = pos - 1;  // a stray byte
    pos = start;
    if (!zero_width_at(text, pos)) break;
  }
  return pos;
}

void append_code_point(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC here.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_word_char(char32_t c) noexcept {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  const auto cp = static_cast<UChar32>(c);
  // Decimal digits are not alphabetic in ICU, so the number categories are tested separately.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace viduvurar::cli
