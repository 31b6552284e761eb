// The text-search operations the evaluator hands work to: the TSVECTOR and
// TSQUERY builders, the text-search functions and `||` of two TSVECTORs.
//
// Each runs the text-search library (src/sql/fts) under the statement's
// cancellation token and returns its value or error unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

using TsResult = Result<sql::Value, sql::SqlError>;

// Configuration 0 is "simple", 1 "english".
TsResult text_to_tsvector(std::uint8_t config, std::string_view text, const CancelToken* cancel);
TsResult eval_to_tsquery(std::uint8_t config, std::string_view text, const CancelToken* cancel);
TsResult text_to_tsquery(std::uint8_t config, std::string_view text, const CancelToken* cancel);
TsResult eval_phraseto_tsquery(std::uint8_t config, std::string_view text, const CancelToken* cancel);
TsResult eval_websearch_to_tsquery(std::uint8_t config, std::string_view text, const CancelToken* cancel);
TsResult eval_strip(std::span<const sql::Value> args, const CancelToken* cancel);
TsResult eval_setweight(std::span<const sql::Value> args, const CancelToken* cancel);
TsResult eval_numnode(std::span<const sql::Value> args, const CancelToken* cancel);
TsResult eval_ts_lexize(std::span<const sql::Value> args, const CancelToken* cancel);
TsResult eval_ts_headline(std::span<const sql::Value> args, const CancelToken* cancel);
TsResult eval_ts_rank(std::span<const sql::Value> args, bool cover_density, const CancelToken* cancel);
TsResult concat_tsvectors(std::string_view left, std::string_view right, const CancelToken* cancel);

}  // namespace viduvurar::eval
