// Matching a TSVECTOR against a TSQUERY (`@@`), and the position lookups that
// ranking shares.
//
// Lexemes match exactly or by prefix, optionally restricted to weights (mask
// A 8, B 4, C 2, D 1; 0 any); a lexeme stored without positions satisfies any
// weight restriction but never contributes positions, so a phrase never
// matches through a stripped lexeme. A phrase a <N> b matches when b occurs
// exactly N positions after a; phrases refuse a vector whose positions
// overflowed and operands other than lexemes and phrases. AND and OR
// short-circuit, so an operand never evaluated never fails.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/interrupt.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

using TsPositions = std::vector<std::uint16_t>;

// The phrase step: the words of `right` (weight bits kept, each once) whose
// position is a word of `left`'s position plus `distance` (saturating at
// 65,535). Both runs ascend by position; `step()` is called before each
// comparison and its error ends the walk.
template <class Step>
Result<TsPositions, SqlError> phrase_follow(std::span<const std::uint16_t> left, std::span<const std::uint16_t> right,
                                            std::uint16_t distance, Step&& step) {
  TsPositions out;
  std::size_t i = 0, j = 0;
  while (i < left.size() && j < right.size()) {
    VIDU_TRY(step());
    const std::uint32_t sum = (left[i] & 0x3FFFu) + static_cast<std::uint32_t>(distance);
    const std::uint32_t target = sum > 0xFFFF ? 0xFFFF : sum;
    const std::uint32_t b = right[j] & 0x3FFFu;
    if (b == target) {
      if (out.empty() || out.back() != right[j]) out.push_back(right[j]);
      ++j;
    } else if (b > target) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

// Unsupported "tsvector position overflow; phrase queries unreliable": a
// phrase over a vector that lost the words past its last position.
SqlError phrase_overflow_error();

Result<bool, SqlError> eval_tsquery(const TsQueryNode& root, std::span<const TsVectorEntry> entries,
                                    bool position_overflow, InterruptContext* ctx);

// The position words of a query lexeme admitted by `weights` (all when 0),
// ordered by position then weight, without repeats.
Result<TsPositions, SqlError> lexeme_positions(std::span<const TsVectorEntry> entries, std::string_view text,
                                               std::uint8_t weights, bool prefix, InterruptContext* ctx);

Result<Value, SqlError> tsvector_matches_tsquery(std::string_view vector, std::string_view query,
                                                 InterruptContext* ctx);

}  // namespace viduvurar::sql
