// Grouping of materialised rows: the GROUP BY items resolved to key
// expressions, and the input rows collected into groups by their key values.
//
// Rules:
//   - A GROUP BY item that is a bare column name the input scope knows is
//     that column (an input column wins over a SELECT alias); a name the
//     scope does not know takes the expression of the first expression item
//     aliased so (ASCII case-insensitively). An INTEGER literal c is the
//     c-th SELECT item (1-based): "GROUP BY position {} out of range"
//     outside 1..items, "GROUP BY position references SELECT *" for a
//     wildcard. Anything else groups by itself.
//   - Each key value is normalised under its key's collation (explicit
//     COLLATE, else the collation resolved in the input scope, else BINARY),
//     so 'a' and 'A' share a NOCASE group and '1 month' and '30 days' share
//     one. Keys are equal under the total value order: 1 and 1.0 share a
//     group, every NaN shares one group apart from the numbers.
//   - Groups come out in ascending key order (NULL lowest); the rows of a
//     group keep input order. Without keys there is exactly one group, with
//     every row, also over no rows; with keys and no rows there is none.
//
// Groups are references into the caller's rows, which must outlive them and
// stay unchanged. The token is tested before rows 0, 256, 512, ... (and once
// after the rows when there are no keys).
#pragma once

#include <span>
#include <vector>

#include "sql/exec/aggregate/compute_aggregate.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

using InputRow = std::vector<Value>;

// The groups of a grouping: one flat list of row references, each group a
// contiguous range of it.
struct Grouping {
  std::vector<const InputRow*> refs;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [begin, end) into refs, in group order

  std::size_t size() const noexcept { return ranges.size(); }
  GroupRows group(std::size_t g) const noexcept {
    return GroupRows(refs).subspan(ranges[g].first, ranges[g].second - ranges[g].first);
  }
};

// One GROUP BY item resolved against the SELECT items and the input scope.
Result<const sql::Expr*, SqlError> resolve_group_by_position(const sql::Expr& item,
                                                             std::span<const sql::SelectItem> items,
                                                             const eval::ColumnScope& scope);

// Every item in order; the first error ends it.
Result<std::vector<const sql::Expr*>, SqlError> resolve_group_by(std::span<const sql::Expr> group_by,
                                                                 std::span<const sql::SelectItem> items,
                                                                 const eval::ColumnScope& scope);

// The key collation of an expression: explicit, else resolved, else BINARY.
Collation key_collation_of(const sql::Expr& e, const eval::ColumnScope& scope);

Result<Grouping, SqlError> accumulate_groups(std::span<const InputRow> rows, std::span<const sql::Expr* const> keys,
                                             const AggregateEnv& env);

// A row of n copies of one value.
InputRow filled_row(const Value& v, std::size_t n);

}  // namespace viduvurar::exec
