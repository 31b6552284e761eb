// The words of ASCII text as byte ranges, for scoring candidate texts in
// place: the same words, in the same order, as the ASCII word rules of the
// SQL text search (sql/fts/ascii_words.hpp) give, without a lower-cased
// copy and without a branch per byte.
//
// The rules, seen per byte: a byte belongs to a word segment when it is a
// letter ('@' included), a digit or '_', or a joining middle byte: '.' or an
// apostrophe between two letters, or ',', ';', '.' or an apostrophe between
// two digits. Two neighbouring segment bytes always join (two joining
// middle bytes cannot neighbour each other: each needs a letter or digit on
// both sides), so the segments are the maximal runs of segment bytes. A
// segment is a word when it holds a letter or digit ('_' and '@' alone are
// none).
//
// The text is read in blocks of 64 bytes: one bit per byte for letters,
// digits, segment starters and the two kinds of middle byte, then the runs
// are found with shifts and bit scans, a run that crosses a block carried
// into the next.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sql/fts/ascii_words.hpp"

namespace viduvurar::memory {

namespace ascii_spans_detail {

// One bit per byte of a block of up to 64 bytes.
struct BlockBits {
  std::uint64_t letter = 0;      // letters and '@'
  std::uint64_t digit = 0;
  std::uint64_t starter = 0;     // letters, '@', digits and '_'
  std::uint64_t letter_mid = 0;  // '.' and the apostrophe
  std::uint64_t digit_mid = 0;   // ',', ';', '.' and the apostrophe
  std::uint64_t alnum = 0;       // letters and digits, without '@'
};

// The bits of block[0, m), m <= 64; bytes past m count as none of these.
inline BlockBits block_bits(const unsigned char* block, std::size_t m) noexcept {
  BlockBits out;
#if defined(__SSE2__)
  alignas(16) unsigned char padded[64];
  if (m < 64) {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, block, m);
    block = padded;
  }
  // Unsigned x < n as a signed compare after moving the range to -128.
  const auto below = [](__m128i x, int n) {
    return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(-128)), _mm_set1_epi8(static_cast<char>(-128 + n)));
  };
  const auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const auto bits = [](__m128i x) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x)));
  };
  for (std::size_t at = 0; at < 64; at += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at));
    const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
    const __m128i alpha = below(_mm_sub_epi8(lower, _mm_set1_epi8('a')), 26);
    const __m128i digit = below(_mm_sub_epi8(c, _mm_set1_epi8('0')), 10);
    const __m128i letter = _mm_or_si128(alpha, eq(c, '@'));
    const __m128i apostrophe_or_dot = _mm_or_si128(eq(c, '.'), eq(c, '\''));
    out.letter |= bits(letter) << at;
    out.digit |= bits(digit) << at;
    out.starter |= bits(_mm_or_si128(_mm_or_si128(letter, digit), eq(c, '_'))) << at;
    out.letter_mid |= bits(apostrophe_or_dot) << at;
    out.digit_mid |= bits(_mm_or_si128(apostrophe_or_dot, _mm_or_si128(eq(c, ','), eq(c, ';')))) << at;
    out.alnum |= bits(_mm_or_si128(alpha, digit)) << at;
  }
#else
  using B = sql::AsciiBreak;
  for (std::size_t j = 0; j < m; ++j) {
    const unsigned char c = block[j];
    const B b = sql::ascii_break_class(c);
    const std::uint64_t bit = std::uint64_t{1} << j;
    if (b == B::Letter) out.letter |= bit;
    if (b == B::Numeric) out.digit |= bit;
    if (b == B::Letter || b == B::Numeric || b == B::ExtendNumLet) out.starter |= bit;
    if (b == B::MidNumLet || b == B::SingleQuote) out.letter_mid |= bit;
    if (b == B::MidNumLet || b == B::SingleQuote || b == B::MidNum) out.digit_mid |= bit;
    if ((b == B::Letter && c != '@') || b == B::Numeric) out.alnum |= bit;
  }
#endif
  return out;
}

}  // namespace ascii_spans_detail

// Calls on_word(begin, end) with the byte range of each word of `text`
// (pure ASCII), in order. The first false from `on_word` ends the walk and
// is the answer; true when every word was visited.
template <class OnWord>
bool for_each_ascii_keyword_span(std::string_view text, OnWord&& on_word) {
  using ascii_spans_detail::BlockBits;
  using ascii_spans_detail::block_bits;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // The letter and digit bits of the byte before the block, and whether a
  // run is open into it (from `open`).
  std::uint64_t letter_before = 0;
  std::uint64_t digit_before = 0;
  std::uint64_t in_before = 0;
  std::size_t open = 0;
  bool alnum = false;  // whether the open run holds a letter or digit so far
  for (std::size_t base = 0; base < size; base += 64) {
    const std::size_t m = size - base < 64 ? size - base : 64;
    const BlockBits b = block_bits(data + base, m);
    const std::uint64_t letter = b.letter, digit = b.digit, alnums = b.alnum;
    const sql::AsciiBreak after =
        base + m < size ? sql::ascii_break_class(data[base + m]) : sql::AsciiBreak::Other;
    const std::uint64_t last = std::uint64_t{1} << (m - 1);
    const std::uint64_t letter_prev = (letter << 1) | letter_before;
    const std::uint64_t digit_prev = (digit << 1) | digit_before;
    const std::uint64_t letter_next = (letter >> 1) | (after == sql::AsciiBreak::Letter ? last : 0);
    const std::uint64_t digit_next = (digit >> 1) | (after == sql::AsciiBreak::Numeric ? last : 0);
    const std::uint64_t in =
        b.starter | (b.letter_mid & letter_prev & letter_next) | (b.digit_mid & digit_prev & digit_next);
    const std::uint64_t valid = m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1;
    std::uint64_t starts = in & ~((in << 1) | in_before);
    std::uint64_t ends = ~in & valid & ((in << 1) | in_before);
    // Runs in order: an end closes the run open before it.
    while (starts | ends) {
      const unsigned s = starts ? static_cast<unsigned>(std::countr_zero(starts)) : 64;
      const unsigned e = ends ? static_cast<unsigned>(std::countr_zero(ends)) : 64;
      if (e <= s) {
        const std::uint64_t before_end = e == 0 ? 0 : ((std::uint64_t{1} << e) - 1);
        const std::size_t from = open < base ? 0 : open - base;
        alnum = alnum || (alnums & before_end & ~((std::uint64_t{1} << from) - 1)) != 0;
        if (alnum && !on_word(open, base + e)) return false;
        ends &= ends - 1;
      } else {
        open = base + s;
        alnum = false;
        starts &= starts - 1;
      }
    }
    // A run still open at the block's end: note its letters and digits here.
    if (in & last) {
      const std::size_t from = open < base ? 0 : open - base;
      alnum = alnum || (alnums & valid & ~((std::uint64_t{1} << from) - 1)) != 0;
    }
    letter_before = (letter >> (m - 1)) & 1;
    digit_before = (digit >> (m - 1)) & 1;
    in_before = (in >> (m - 1)) & 1;
  }
  if (in_before && alnum && !on_word(open, size)) return false;
  return true;
}

}  // namespace viduvurar::memory
