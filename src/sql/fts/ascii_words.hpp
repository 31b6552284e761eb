// The word-boundary rules over ASCII text, which the tokenizer's ASCII path
// uses instead of the Unicode services (the tests hold the two equal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"

namespace viduvurar::sql {

// Word-break classes of ASCII characters (Unicode word-boundary rules).
// The root locale's rules: '@' counts as a letter (so e-mail addresses stay
// whole, though '@' is no word character) and ':' joins nothing.
enum class AsciiBreak : std::uint8_t { Other, Letter, Numeric, MidNum, MidNumLet, SingleQuote, ExtendNumLet };

inline constexpr AsciiBreak ascii_break_class_of(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@') return AsciiBreak::Letter;
  if (c >= '0' && c <= '9') return AsciiBreak::Numeric;
  switch (c) {
    case ',':
    case ';': return AsciiBreak::MidNum;
    case '.': return AsciiBreak::MidNumLet;
    case '\'': return AsciiBreak::SingleQuote;
    case '_': return AsciiBreak::ExtendNumLet;
    default: return AsciiBreak::Other;
  }
}

// The classes of all 256 byte values, so the word walks below take one load
// per byte instead of a chain of range tests.
struct AsciiBreakTable {
  AsciiBreak classes[256];
  constexpr AsciiBreakTable() : classes{} {
    for (unsigned c = 0; c < 256; ++c) classes[c] = ascii_break_class_of(static_cast<unsigned char>(c));
  }
};
inline constexpr AsciiBreakTable kAsciiBreakTable{};

inline constexpr AsciiBreak ascii_break_class(unsigned char c) noexcept { return kAsciiBreakTable.classes[c]; }

// Eight bytes at a time: one test of the high bits per word, not one per byte.
inline bool is_ascii(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ull) == 0;
}

// The end of the word segment that starts at `begin` (a letter, digit or
// underscore): letters and digits join one another, a letter-letter pair
// joins across '.' or an apostrophe, a digit-digit pair across ',', ';',
// '.' or an apostrophe, and '_' joins whatever word character or '_' stands
// next to it.
inline std::size_t ascii_word_end(std::string_view text, std::size_t begin) noexcept {
  using B = AsciiBreak;
  const auto cls = [&](std::size_t i) { return ascii_break_class(static_cast<unsigned char>(text[i])); };
  std::size_t i = begin;
  B prev = cls(i++);
  while (i < text.size()) {
    const B c = cls(i);
    const bool word = c == B::Letter || c == B::Numeric;
    if ((prev == B::Letter || prev == B::Numeric || prev == B::ExtendNumLet) && (word || c == B::ExtendNumLet)) {
      prev = c;
      ++i;
      continue;
    }
    if (i + 1 < text.size()) {
      const B next = cls(i + 1);
      const bool letters = prev == B::Letter && next == B::Letter &&
                           (c == B::MidNumLet || c == B::SingleQuote);
      const bool digits = prev == B::Numeric && next == B::Numeric &&
                          (c == B::MidNum || c == B::MidNumLet || c == B::SingleQuote);
      if (letters || digits) {
        prev = next;
        i += 2;
        continue;
      }
    }
    break;
  }
  return i;
}

// Whether a segment starting with `c` is a word segment (ascii_word_end applies).
inline bool starts_ascii_word(unsigned char c) noexcept {
  const AsciiBreak b = ascii_break_class(c);
  return b == AsciiBreak::Letter || b == AsciiBreak::Numeric || b == AsciiBreak::ExtendNumLet;
}

// The word segment [begin, end) lower-cased into `word`; whether it holds a
// letter or digit (a segment of underscores and '@' alone is no word).
inline bool lower_ascii_word(std::string_view text, std::size_t begin, std::size_t end, std::string& word) {
  word.assign(text.substr(begin, end - begin));
  bool has_word = false;
  for (char& ch : word) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    has_word = has_word || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
  }
  return has_word;
}

// Calls fn(word) for each word of ASCII text, lower-cased, in order; with a
// context, polls every kInterruptChunk bytes and before the first and every
// 256th word (`words` counts them and runs on across calls).
template <class Fn>
Result<void, SqlError> for_each_ascii_word(std::string_view text, InterruptContext* ctx, std::uint64_t& words,
                                           Fn&& fn) {
  std::string word;
  std::size_t polled_at = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (ctx && i - polled_at >= kInterruptChunk) {
      VIDU_TRY(ctx->poll());
      polled_at = i;
    }
    if (!starts_ascii_word(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    const std::size_t end = ascii_word_end(text, i);
    const bool has_word = lower_ascii_word(text, i, end, word);
    i = end;
    if (!has_word) continue;
    if (ctx && words % 256 == 0) VIDU_TRY(ctx->poll());
    ++words;
    VIDU_TRY(fn(std::string_view(word)));
  }
  return {};
}

}  // namespace viduvurar::sql
