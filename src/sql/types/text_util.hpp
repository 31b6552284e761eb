// UTF-8 helpers of the value layer: validation, one-character decoding, lossy
// conversion, trimming of Unicode white space, ASCII case folding, and the
// text of the non-finite floating-point values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace viduvurar::sql {

struct Utf8Char {
  char32_t code_point = 0;
  std::uint8_t length = 1;  // bytes consumed (1 for an invalid byte)
  bool valid = false;
};

// Decodes the character starting at text[pos] (pos < text.size()). Overlong
// forms, surrogates and code points above U+10FFFF are invalid.
Utf8Char decode_utf8_char(std::string_view text, std::size_t pos) noexcept;

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes read as UTF-8 with every invalid sequence replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// The text without leading and trailing White_Space characters.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;
std::string_view trim_unicode_white_space_end(std::string_view text) noexcept;

// ASCII A-Z folded to a-z (a-z raised to A-Z); every other byte unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// A signed 32-bit decimal: an optional sign, at least one ASCII digit and
// nothing else; none when malformed or out of range.
std::optional<std::int32_t> read_int32_decimal(std::string_view text) noexcept;

// REAL: one decimal for integral finite values ("2.0"), else the shortest
// round-trip positional form; "NaN", "inf", "-inf".
void append_real(std::string& out, double v);
// Writes "NaN", "inf" or "-inf" and answers true for a non-finite value.
bool append_non_finite(std::string& out, double v);

}  // namespace viduvurar::sql
