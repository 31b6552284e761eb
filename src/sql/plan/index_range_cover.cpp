/*
 * Checks that an index range alone decides a WHERE, by accounting for each candidate as either one
 * equality in the path's prefix or one comparison on the key part after it. The WHERE variant
 * classifies the conjuncts first and then runs the same check.
 */
#include "sql/plan/index_range_cover.hpp"

#include <algorithm>
#include <vector>

#include "sql/plan/conjuncts.hpp"
#include "sql/plan/key_bound.hpp"

namespace viduvurar::plan {

bool candidates_cover_index_range(std::span<const std::optional<KeyCandidate>> candidates,
                                  const sql::TableSchema& table, const IndexScan& path) {
  const std::size_t p = path.equality_columns;
  if (path.key_columns.empty() || p > path.key_columns.size()) return false;
  // At most one equality per key column of the prefix: a bit each (an index
  // has far fewer key parts than the mask has bits; more never cover).
  if (p > 64) return false;
  std::uint64_t equalities = 0;
  std::size_t equality_count = 0;
  std::size_t comparisons = 0;
  const auto prefix_end = path.key_columns.begin() + static_cast<std::ptrdiff_t>(p);
  for (const std::optional<KeyCandidate>& c : candidates) {
    if (!c || c->value.is_null() || !coerce_key_bound(table.columns[c->column].data_type, c->op, c->value))
      return false;
    if (c->op == BinOp::Eq) {
      const auto at = std::find(path.key_columns.begin(), prefix_end, c->column);
      // An equality on a column past the prefix, even on the range column, is not expressed by the
      // path.
      if (at == prefix_end) return false;
      const std::uint64_t bit = std::uint64_t{1} << (at - path.key_columns.begin());
      if (equalities & bit) return false;
      equalities |= bit;
      ++equality_count;
    } else if (is_range_op(c->op)) {
      if (p >= path.key_columns.size() || c->column != path.key_columns[p]) return false;
      ++comparisons;
    } else {
      return false;
    }
  }
  // The bits rule out repeats, so p equalities mean p distinct prefix columns. For index (a, b, c)
  // with p = 2, `a = 1 AND b = 2 AND c > 3` counts 2 equalities and 1 comparison, and is covered
  // if the path has one bound.
  return equality_count == p && comparisons == path.bounds.size();
}

bool where_covered_by_index_range(const sql::TableSchema& table, const sql::Expr& where,
                                  const IndexScan& path, std::span<const Value> params) {
  std::vector<std::optional<KeyCandidate>> candidates;
  for (const sql::Expr* conjunct : split_conjuncts(where)) {
    candidates.push_back(classify_conjunct(*conjunct, table, params));
    if (!candidates.back()) return false;
  }
  return candidates_cover_index_range(candidates, table, path);
}

}  // namespace viduvurar::plan
