// Whether one B-tree index range answers a whole WHERE: every conjunct is
// `column op constant` (classify_conjunct) on a key part of the path's
// index, one equality on each of its first p key parts (none twice) and
// comparisons (<, <=, >, >=) on key part p+1 only, as many as the path's
// bounds, each constant not NULL (a NULL constant matches no row, which the
// range would not say) and converting to a bound of its column
// (coerce_key_bound): such a bound holds exactly the keys whose values pass
// the comparison (an INTEGER key under a REAL constant, a DATE, TIME or
// TIMESTAMP key under a TEXT one converted as the comparison converts it).
// A constant that does not convert bounds nothing, so the path has fewer
// bounds than the WHERE has comparisons and the range does not cover it.
//
// Besides the candidates' columns, operators and value types the answer
// reads only whether each value converts: a WHERE re-bound to new values
// of the same types (plan/rebindable_path.hpp) keeps it while every value
// converts, and a re-bound value that does not hands the run back to full
// planning.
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
// `params`: the run's, which the WHERE's `$N` read.
bool where_covered_by_index_range(const sql::TableSchema& table, const sql::Expr& where,
                                  const IndexScan& path, std::span<const Value> params);

}  // namespace viduvurar::plan
