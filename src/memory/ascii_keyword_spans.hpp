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
//
// Keyword scoring needs every word's count but only the words a query term
// can equal: ascii_keyword_tally counts the words of most texts from the
// run starts alone, in the same pass that tells ASCII text apart, and hands
// over only the words that begin with a term's first byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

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
  std::uint64_t high = 0;        // bytes of 0x80 and above (not ASCII)
};

#if defined(__SSE2__)
// block[0, m), m <= 64, where loads of 64 bytes may read it: the block
// itself when whole, else a copy in `padded` with zeros past m.
inline const unsigned char* whole_block(const unsigned char* block, std::size_t m,
                                        unsigned char (&padded)[64]) noexcept {
  if (m == 64) return block;
  std::memset(padded, 0, sizeof padded);
  std::memcpy(padded, block, m);
  return padded;
}
#endif

// The bits of block[0, m), m <= 64; bytes past m count as none of these.
inline BlockBits block_bits(const unsigned char* block, std::size_t m) noexcept {
  BlockBits out;
#if defined(__SSE2__)
  alignas(16) unsigned char padded[64];
  block = whole_block(block, m, padded);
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
    out.high |= bits(c) << at;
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
    if (c >= 0x80) out.high |= bit;
  }
#endif
  return out;
}

// The bytes of block[0, m), m <= 64, that are one of `firsts` (lower-case
// letters, matched in either case, and digits).
inline std::uint64_t first_byte_bits(const unsigned char* block, std::size_t m,
                                     std::span<const unsigned char> firsts) noexcept {
  std::uint64_t out = 0;
#if defined(__SSE2__)
  alignas(16) unsigned char padded[64];
  block = whole_block(block, m, padded);
  for (std::size_t at = 0; at < 64; at += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at));
    // A letter's byte with the case bit set is its lower-case form; a digit
    // has that bit already.
    const __m128i folded = _mm_or_si128(c, _mm_set1_epi8(0x20));
    __m128i any = _mm_setzero_si128();
    for (const unsigned char f : firsts) {
      const __m128i probe = f >= 'a' && f <= 'z' ? folded : c;
      any = _mm_or_si128(any, _mm_cmpeq_epi8(probe, _mm_set1_epi8(static_cast<char>(f))));
    }
    out |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(any))) << at;
  }
#else
  for (std::size_t j = 0; j < m; ++j) {
    const unsigned char c = block[j];
    const unsigned char lower = c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    for (const unsigned char f : firsts) {
      if (lower == f) out |= std::uint64_t{1} << j;
    }
  }
#endif
  return out;
}

// The run state carried from one block into the next: the letter, digit
// and segment bits of the block's last byte.
struct RunCarry {
  std::uint64_t letter = 0;
  std::uint64_t digit = 0;
  std::uint64_t in = 0;
};

// A block's segment bits (`in`), and the same bits moved one byte on
// (`in_prev`: bit i when byte i - 1, of this block or the last one, is in a
// segment). `after` is the class of the byte past the block; the carry is
// read and then set for the next block.
struct SegmentBits {
  std::uint64_t in = 0;
  std::uint64_t in_prev = 0;
};

inline SegmentBits segment_bits(const BlockBits& b, std::size_t m, sql::AsciiBreak after, RunCarry& carry) noexcept {
  const std::uint64_t last = std::uint64_t{1} << (m - 1);
  const std::uint64_t letter_prev = (b.letter << 1) | carry.letter;
  const std::uint64_t digit_prev = (b.digit << 1) | carry.digit;
  const std::uint64_t letter_next = (b.letter >> 1) | (after == sql::AsciiBreak::Letter ? last : 0);
  const std::uint64_t digit_next = (b.digit >> 1) | (after == sql::AsciiBreak::Numeric ? last : 0);
  SegmentBits out;
  out.in = b.starter | (b.letter_mid & letter_prev & letter_next) | (b.digit_mid & digit_prev & digit_next);
  out.in_prev = (out.in << 1) | carry.in;
  carry.letter = (b.letter >> (m - 1)) & 1;
  carry.digit = (b.digit >> (m - 1)) & 1;
  carry.in = (out.in >> (m - 1)) & 1;
  return out;
}

}  // namespace ascii_spans_detail

// Calls on_word(begin, end) with the byte range of each word of `text`
// (pure ASCII), in order. The first false from `on_word` ends the walk and
// is the answer; true when every word was visited.
template <class OnWord>
bool for_each_ascii_keyword_span(std::string_view text, OnWord&& on_word) {
  using namespace ascii_spans_detail;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  RunCarry carry;
  std::size_t open = 0;
  bool alnum = false;  // whether the open run holds a letter or digit so far
  for (std::size_t base = 0; base < size; base += 64) {
    const std::size_t m = size - base < 64 ? size - base : 64;
    const BlockBits b = block_bits(data + base, m);
    const std::uint64_t alnums = b.alnum;
    const sql::AsciiBreak after =
        base + m < size ? sql::ascii_break_class(data[base + m]) : sql::AsciiBreak::Other;
    const std::uint64_t last = std::uint64_t{1} << (m - 1);
    const SegmentBits seg = segment_bits(b, m, after, carry);
    const std::uint64_t in = seg.in;
    const std::uint64_t valid = m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1;
    std::uint64_t starts = in & ~seg.in_prev;
    std::uint64_t ends = ~in & valid & seg.in_prev;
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
  }
  if (carry.in && alnum && !on_word(open, size)) return false;
  return true;
}

// What ascii_keyword_tally made of a text.
enum class AsciiTally : std::uint8_t {
  Counted,   // the words are counted and every candidate was handed over
  NotAscii,  // a byte of 0x80 or above: the text takes the Unicode rules
  Unsure,    // a '_' or '@': a run of those alone is no word, so walk the words
};

// The word count of `text` in one pass, without visiting every word: when
// the text is ASCII and holds no '_' and no '@', every run of segment bytes
// holds a letter or digit (a joining middle byte sits between two of them),
// so the words are the runs, counted by their starts. Only the words that
// begin with one of `firsts` (lower-case letters, matched in either case,
// and digits) are handed to on_candidate(begin, end), in order: the words a
// term of those first bytes can equal, once the whole text is known to be
// Counted (with another answer none is handed over and `words` means
// nothing). `scratch` is reused across calls.
template <class OnCandidate>
AsciiTally ascii_keyword_tally(std::string_view text, std::span<const unsigned char> firsts,
                               std::vector<std::uint64_t>& scratch, std::uint64_t& words,
                               OnCandidate&& on_candidate) {
  using namespace ascii_spans_detail;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const std::size_t blocks = (size + 63) / 64;
  // Per block: its segment bits, then its candidates' first bytes.
  scratch.resize(2 * blocks);
  words = 0;
  RunCarry carry;
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::size_t base = 64 * k;
    const std::size_t m = size - base < 64 ? size - base : 64;
    const BlockBits b = block_bits(data + base, m);
    if (b.high) return AsciiTally::NotAscii;
    if (b.starter & ~b.alnum) return AsciiTally::Unsure;
    const sql::AsciiBreak after =
        base + m < size ? sql::ascii_break_class(data[base + m]) : sql::AsciiBreak::Other;
    const SegmentBits seg = segment_bits(b, m, after, carry);
    const std::uint64_t starts = seg.in & ~seg.in_prev;
    words += static_cast<std::uint64_t>(std::popcount(starts));
    scratch[2 * k] = seg.in;
    scratch[2 * k + 1] = firsts.empty() ? 0 : starts & first_byte_bits(data + base, m, firsts);
  }
  for (std::size_t k = 0; k < blocks; ++k) {
    for (std::uint64_t c = scratch[2 * k + 1]; c != 0; c &= c - 1) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(c));
      // The run ends at the first byte from its start that is in no segment
      // (past the text's end every bit is clear).
      std::size_t j = k;
      std::uint64_t out = ~scratch[2 * j] & (~std::uint64_t{0} << bit);
      while (out == 0 && ++j < blocks) out = ~scratch[2 * j];
      const std::size_t end = j < blocks ? 64 * j + static_cast<std::size_t>(std::countr_zero(out)) : size;
      on_candidate(64 * k + bit, end < size ? end : size);
    }
  }
  return AsciiTally::Counted;
}

}  // namespace viduvurar::memory
