// Building TSVECTOR values (the byte map is in tsvector.hpp).
//
// Every TSVECTOR is encoded from a `LexemeMap`, so every vector keeps the
// invariants: lexemes distinct and in ascending unsigned byte order; the
// positions of one lexeme ordered by position then weight, each (position,
// weight) pair at most once, at most 255 of them; positions 1..16,383 only;
// flag bit 0 set when a position outside that range was offered and left out.
// A lexeme may have no positions (stripped vectors).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/interrupt.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

inline constexpr std::size_t kTsVectorMaxPositions = 255;
inline constexpr std::uint16_t kTsPositionMask = 0x3FFF;

struct LexemeMap {
  std::map<std::string, std::vector<std::uint16_t>, std::less<>> entries;
  bool position_overflow = false;
};

// The sort key of a position word: position, then weight.
inline std::uint32_t position_key(std::uint16_t word) noexcept {
  return (static_cast<std::uint32_t>(word & kTsPositionMask) << 2) | (word >> 14);
}

// Adds one occurrence; a position of 0 or >= 16,384 only sets the overflow flag.
Result<void, SqlError> add_lexeme_position(LexemeMap& map, std::string_view lexeme, std::uint16_t position,
                                           std::uint8_t weight);
// Makes sure the lexeme is present (with no positions when new).
Result<void, SqlError> add_lexeme(LexemeMap& map, std::string_view lexeme);

std::string encode_tsvector(const LexemeMap& map);
// With a context: polls every 256 lexemes and positions written, and at the end.
Result<std::string, SqlError> build_tsvector_from_map(const LexemeMap& map, InterruptContext* ctx);

// All entries of an encoded vector, in stored order (lexemes view `bytes`);
// polls every 256 entries with a context.
Result<std::vector<TsVectorEntry>, SqlError> read_tsvector_entries(std::string_view bytes, InterruptContext* ctx);
// The same into `out` (cleared first), reusing its storage.
Result<void, SqlError> read_tsvector_entries_into(std::string_view bytes, InterruptContext* ctx,
                                                  std::vector<TsVectorEntry>& out);

// A list of entries lent by the calling thread for one call, so that a
// per-row function allocates no list per row. A lease taken while another is
// held gets a list of its own; a list grown past a bound is given back.
class TsEntryLease {
 public:
  TsEntryLease() noexcept;
  ~TsEntryLease();
  TsEntryLease(const TsEntryLease&) = delete;
  TsEntryLease& operator=(const TsEntryLease&) = delete;
  std::vector<TsVectorEntry>& list() noexcept { return *list_; }

 private:
  std::vector<TsVectorEntry> own_;
  std::vector<TsVectorEntry>* list_;
  bool shared_;
};

// TO_TSVECTOR under a configuration.
Result<Value, SqlError> text_to_tsvector(std::uint8_t config, std::string_view text, InterruptContext* ctx);

// `||` of two TSVECTORs: positions of the right operand are taken unshifted.
Result<Value, SqlError> concat_tsvectors(std::string_view left, std::string_view right, InterruptContext* ctx);

}  // namespace viduvurar::sql
