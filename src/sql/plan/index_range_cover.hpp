// Whether one B-tree index range answers a whole WHERE: every conjunct is
// `column op constant` (classify_conjunct) on a key part of the path's
// index, one equality on each of its first p key parts (none twice) and
// comparisons (<, <=, >, >=) on key part p+1 only, as many as the path's
// bounds, each constant of its column's exact type and not NULL (a NULL
// constant matches no row, which the range would not say).
//
// The answer reads the candidates' columns, operators and value types only,
// never the values themselves: a WHERE re-bound to new values of the same
// types (plan/rebindable_path.hpp) keeps it.
#pragma once

#include <optional>
#include <span>

#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::plan {

// `candidates` are classify_conjunct's, one per conjunct of the WHERE (none
// for a conjunct that is not such a comparison).
bool candidates_cover_index_range(std::span<const std::optional<KeyCandidate>> candidates,
                                  const sql::TableSchema& table, const IndexScan& path);

// The same for a WHERE, its conjuncts classified here.
bool where_covered_by_index_range(const sql::TableSchema& table, const sql::Expr& where, const IndexScan& path);

}  // namespace viduvurar::plan
