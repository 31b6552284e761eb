/*
 * Recognises white space by its UTF-8 byte patterns and trims a text with that same test. Trimming
 * finds both ends in one forward pass, so no character is ever read backwards.
 */
#include "memory/words.hpp"

namespace viduvurar::memory {

std::size_t white_space_length(std::string_view text, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  // Needs i < text.size(): b(0) is read without a bounds test, and `left` would wrap.
  const std::size_t left = text.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
  if (c == 0xC2 && left >= 2) return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
  if (left < 3) return 0;
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
  }
  if (c == 0xE2 && b(1) == 0x81) return b(2) == 0x9F ? 3 : 0;  // U+205F
  if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_length(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    const std::size_t n = white_space_length(text, i);
    if (n == 0) {
      // Only a word byte moves `end`, so inner spaces stay: "a b " sets it to 1, then 3.
      end = ++i;
    } else {
      i += n;
    }
  }
  return text.substr(begin, end - begin);
}

}  // namespace viduvurar::memory
