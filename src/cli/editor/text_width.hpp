// Display widths of UTF-8 text in a terminal, and stepping over the text by
// characters. A character's width is 0 for combining marks, format
// characters, zero-width joiners and control characters, 2 for East Asian
// wide and fullwidth characters, 1 otherwise (ICU's character properties).
// Invalid UTF-8 bytes count as one column each (they are drawn as U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace viduvurar::cli {

int code_point_width(char32_t c) noexcept;

// The sum of the widths of the characters of the text.
std::size_t display_width(std::string_view text) noexcept;

// The byte offset just past the character that starts at `pos` together
// with the zero-width characters that follow it (a base and its combining
// marks move as one); `pos` when it is the end.
std::size_t next_char_boundary(std::string_view text, std::size_t pos) noexcept;
// The start of the character before `pos`, stepping back over zero-width
// characters to their base; 0 at the start.
std::size_t prev_char_boundary(std::string_view text, std::size_t pos) noexcept;

// Appends the UTF-8 form of a code point (U+FFFD for a surrogate or a value
// past U+10FFFF).
void append_code_point(std::string& out, char32_t c);

// Whether a code point is a word character of the shell: ASCII letters and
// digits, the underscore, and every other letter or numeric character.
bool is_word_char(char32_t c) noexcept;

}  // namespace viduvurar::cli
