// The orders of vector search, ANN persistence and full-text ranking, each an
// instance of sort_interruptible.
//
//   VectorTopKCandidate  distance order, ties by seq (unsigned)
//   AnnCandidate         distance order, ties by row_id (signed)
//   FilterDictionaryEntry  code (unsigned 32-bit)
//   CoverPosition        position (the 14-bit position of the word)
//   position words       14-bit position, then the whole 16-bit word
//
// Distance order is the IEEE 754 totalOrder of 64-bit floats: the bits read
// as a signed integer, all bits but the sign inverted when negative. It ranks
// negative NaNs, -inf, negatives, -0.0, +0.0, positives, +inf, positive NaNs;
// two distances are equal only when their bits are. Every order here is total
// and every sort stable, so the result never depends on a token.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "sql/sort/interruptible.hpp"
#include "sql/sort/row_compare.hpp"

namespace viduvurar::sort {

// The signed integer whose order is the totalOrder of doubles.
inline std::int64_t distance_order_key(double d) noexcept {
  std::int64_t bits = std::bit_cast<std::int64_t>(d);
  if (bits < 0) bits ^= 0x7FFF'FFFF'FFFF'FFFF;
  return bits;
}
inline std::weak_ordering compare_distances(double a, double b) noexcept {
  return distance_order_key(a) <=> distance_order_key(b);
}

struct VectorTopKCandidate {
  Row row_values;
  double distance = 0;
  std::uint64_t seq = 0;
};

struct AnnCandidate {
  double distance = 0;
  std::int64_t row_id = 0;
  Row row_values;
};

struct FilterDictionaryEntry {
  std::string key;
  std::uint32_t code = 0;
};

struct CoverPosition {
  std::uint64_t term = 0;
  std::uint16_t position = 0;  // the low 14 bits of word
  std::uint16_t word = 0;
};

// A position word's position: its low 14 bits (the top two hold the weight).
inline std::uint16_t word_position(std::uint16_t word) noexcept { return word & 0x3FFF; }

std::weak_ordering compare_vector_candidates(const VectorTopKCandidate& a,
                                             const VectorTopKCandidate& b) noexcept;
std::weak_ordering compare_ann_candidates(const AnnCandidate& a, const AnnCandidate& b) noexcept;
inline std::weak_ordering compare_dictionary_codes(const FilterDictionaryEntry& a,
                                                   const FilterDictionaryEntry& b) noexcept {
  return a.code <=> b.code;
}
inline std::weak_ordering compare_cover_positions(const CoverPosition& a, const CoverPosition& b) noexcept {
  return a.position <=> b.position;
}
inline std::weak_ordering compare_position_words(std::uint16_t a, std::uint16_t b) noexcept {
  const std::weak_ordering c = word_position(a) <=> word_position(b);
  return c != 0 ? c : a <=> b;
}

Result<std::vector<VectorTopKCandidate>, SqlError> sort_vector_candidates(std::vector<VectorTopKCandidate> c,
                                                                          const CancelToken* token);
Result<std::vector<AnnCandidate>, SqlError> sort_ann_candidates(std::vector<AnnCandidate> c,
                                                                const CancelToken* token);
Result<std::vector<FilterDictionaryEntry>, SqlError> sort_filter_dictionary(
    std::vector<FilterDictionaryEntry> e, const CancelToken* token);
Result<std::vector<CoverPosition>, SqlError> sort_cover_positions(std::vector<CoverPosition> r,
                                                                  const CancelToken* token);
// Ascending position words with repeats removed (the position list of a
// prefix query lexeme).
Result<std::vector<std::uint16_t>, SqlError> sorted_unique_position_words(std::vector<std::uint16_t> words,
                                                                          const CancelToken* token);

}  // namespace viduvurar::sort
