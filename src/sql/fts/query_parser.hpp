// The text-search query language of TO_TSQUERY and the normalisation of a
// parsed query under a configuration.
//
// Grammar, lowest precedence first, two-operand operators left-associative:
//   query   := or WS* end
//   or      := and ("|" and)*
//   and     := unary ("&" unary)*
//   unary   := "!" unary | phrase
//   phrase  := operand (("<->" | "<" N ">") operand)*      N in 1..16383
//   operand := "(" or ")" | 'quoted' suffix? | bare suffix?
//   suffix  := ":" [*AaBbCcDd]*
// A bare lexeme is a run of letters, digits (`is_word_character`) and "_".
// Limits are enforced while building: 4,096 nodes, depth 64, at most 63 open
// "(" and "!" levels, 63 operators per chain; recursion is bounded by them.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/interrupt.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

Result<std::unique_ptr<TsQueryNode>, SqlError> parse_tsquery(std::string_view text, InterruptContext* ctx);

// Every lexeme through `normalize_lexeme`; a stop word under english fails.
Result<std::unique_ptr<TsQueryNode>, SqlError> normalize_tsquery(const TsQueryNode& tree, std::uint8_t config,
                                                                 InterruptContext* ctx);

// TO_TSQUERY: parse, normalise, encode.
Result<Value, SqlError> eval_to_tsquery(std::uint8_t config, std::string_view text, InterruptContext* ctx);

}  // namespace viduvurar::sql
