// TSQUERY values built from plain text: PLAINTO_TSQUERY (every word ANDed),
// PHRASETO_TSQUERY (the words chained by phrase operators, stop words widening
// the distance) and WEBSEARCH_TO_TSQUERY ("quoted phrases", -negation, "or").
// Plain and web-search queries are reduced pairwise into balanced trees.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/interrupt.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

using TsNodeCombiner = std::unique_ptr<TsQueryNode> (*)(std::unique_ptr<TsQueryNode>, std::unique_ptr<TsQueryNode>);
std::unique_ptr<TsQueryNode> make_and_node(std::unique_ptr<TsQueryNode> left, std::unique_ptr<TsQueryNode> right);
std::unique_ptr<TsQueryNode> make_or_node(std::unique_ptr<TsQueryNode> left, std::unique_ptr<TsQueryNode> right);

// Combines nodes 1+2, 3+4, ... level by level; nullptr for an empty list.
Result<std::unique_ptr<TsQueryNode>, SqlError> reduce_pairwise(std::vector<std::unique_ptr<TsQueryNode>> nodes,
                                                               TsNodeCombiner combine);
Result<std::unique_ptr<TsQueryNode>, SqlError> build_and_query(std::vector<std::string> lexemes);

Result<Value, SqlError> text_to_tsquery(std::uint8_t config, std::string_view text, InterruptContext* ctx);
Result<Value, SqlError> eval_phraseto_tsquery(std::uint8_t config, std::string_view text, InterruptContext* ctx);
Result<Value, SqlError> eval_websearch_to_tsquery(std::uint8_t config, std::string_view text, InterruptContext* ctx);

}  // namespace viduvurar::sql
