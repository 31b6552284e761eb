// Words and Unicode white space as the memory store cuts texts: a word is a
// maximal non-empty run of characters without the Unicode White_Space
// property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), taken as its UTF-8 bytes. Bytes
// that are not valid UTF-8 are word bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace viduvurar::memory {

// The length in bytes of the White_Space character at text[i], or 0.
std::size_t white_space_length(std::string_view text, std::size_t i) noexcept;

// Calls `word` with each word of `text`, in order.
template <class F>
void for_each_word(std::string_view text, F&& word) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = white_space_length(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (i > start) word(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (text.size() > start) word(text.substr(start));
}

// The text without its leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace viduvurar::memory
