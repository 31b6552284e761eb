// The text-search SQL functions that take their arguments as values:
// TS_RANK / TS_RANK_CD, TS_HEADLINE, STRIP, SETWEIGHT, NUMNODE, TS_LEXIZE.
// Each checks its own argument count and types (NULL rules first, as each
// function states) and runs under the statement's optional context.
//
// Ranking weights: D 0.1, C 0.2, B 0.4, A 1.0. TS_RANK sums, per non-negated
// query lexeme, s * (1 + ln(1 + |P|)); TS_RANK_CD takes the best cover density
// over items sorted stably by position. The normalisation mask: 1 divides by
// 1 + ln(length), 2 by length, 8 by distinct words, 16 by 1 + ln(distinct),
// 32 maps s to s / (1 + s); 4 and other bits change nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// Resolves a configuration name ("simple", "english", "pg_catalog.english").
Result<std::uint8_t, SqlError> resolve_text_search_config(std::string_view name);

// TS_RANK's share of one query lexeme: `weight_sum` (the weights of its
// positions, summed in vector order) times 1 + ln(1 + `count`). Every TS_RANK
// score is built from it, so a score computed from index postings is the
// same REAL as the function's.
double ts_rank_weight(std::uint16_t position_word) noexcept;
double ts_rank_term_score(double weight_sum, std::size_t count) noexcept;

Result<double, SqlError> rank_basic(std::string_view vector, std::string_view query, std::int64_t mask,
                                    InterruptContext* ctx);
Result<double, SqlError> rank_cover_density(std::string_view vector, std::string_view query, std::int64_t mask,
                                            InterruptContext* ctx);
Result<Value, SqlError> eval_ts_rank(std::span<const Value> args, bool cover_density, InterruptContext* ctx);

// A query ranked against many vectors, prepared once: the two rankers over
// it give what they give over its bytes, without looking the query up per
// vector.
struct RankTerms;
struct RankQuery {
  std::string bytes;                         // the encoded query
  std::shared_ptr<const RankTerms> terms;    // null: ranked by the general path
};
RankQuery prepare_rank_query(std::string_view query);
Result<double, SqlError> rank_basic(std::string_view vector, const RankQuery& query, std::int64_t mask,
                                    InterruptContext* ctx);
Result<double, SqlError> rank_cover_density(std::string_view vector, const RankQuery& query, std::int64_t mask,
                                            InterruptContext* ctx);

Result<std::string, SqlError> build_headline(std::uint8_t config, std::string_view document, std::string_view query,
                                             InterruptContext* ctx);
Result<Value, SqlError> eval_ts_headline(std::span<const Value> args, InterruptContext* ctx);

Result<Value, SqlError> eval_strip(std::span<const Value> args, InterruptContext* ctx);
Result<Value, SqlError> eval_setweight(std::span<const Value> args, InterruptContext* ctx);
Result<Value, SqlError> eval_numnode(std::span<const Value> args, InterruptContext* ctx);
Result<Value, SqlError> eval_ts_lexize(std::span<const Value> args, InterruptContext* ctx);

}  // namespace viduvurar::sql
