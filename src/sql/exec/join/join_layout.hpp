// The records every join of two row sets shares: the combined column layout
// that names the columns of a joined row, the equi-join key pairs taken from
// an ON condition, and the projection with which the last join of a chain
// builds its output rows directly in their final, narrowed shape.
//
// Combined layout: an OutputColumns (vector of ColumnDef), the columns of
// source 0 in table order, then those of source 1, and so on; each entry is
// named "<qualifier>.<column>" with the qualifier ASCII-lowercased, and its
// index in the layout is the index of its value in a joined row. Layout
// entries carry name, type and collation, never DEFAULT, CHECK or generation
// expressions.
//
// JoinKeys invariants (as extract_join_keys builds them):
//   - every pair's `left` is below the left width, its `right` below the
//     right source's width;
//   - `collations` has one entry per pair: the collation of the column
//     written first in that equality;
//   - `covers_condition` is true exactly when the pairs are the whole ON
//     condition (also when there is none), so matching keys alone decide a
//     match.
//
// JoinProjection invariants (as build_join_projection builds them):
//   - `left_prefix_len` counts the leading entries taken from the left row;
//   - `in_place`: every later entry comes from the right row and the prefix
//     indices strictly ascend, so an output row may be compacted inside the
//     left row's own storage;
//   - `distinct`: no two entries name the same combined position, so values
//     may be moved out of the source rows instead of copied.
//
// Joins are left-deep (a row set joined with one more source at a time); no
// reordering, no index nested-loop join.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sql/schema/output_columns.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

using sql::JoinType;
using sql::OutputColumns;

// One FROM or JOIN item that names a table: its qualifier (the lowercased
// alias when given, else the lowercased table name) and its definition,
// borrowed for the statement.
struct JoinSource {
  std::string qualifier;
  const sql::TableSchema* table = nullptr;
};

struct JoinKeyPair {
  std::uint32_t left = 0;   // position in the left row
  std::uint32_t right = 0;  // position in the right source's row
  bool left_first = true;   // the left-side column is the operand written first
};

struct JoinKeys {
  std::vector<JoinKeyPair> pairs;       // in the order the conjuncts stand
  std::vector<sql::Collation> collations;  // one per pair
  bool covers_condition = true;
};

// One output column of a projected join row: a position in the left row or
// in the right row.
struct JoinPick {
  std::uint32_t index = 0;
  bool from_right = false;
};

struct JoinProjection {
  std::vector<JoinPick> entries;
  std::size_t left_prefix_len = 0;
  bool in_place = false;
  bool distinct = false;
};

// The combined layout of the sources, in order.
OutputColumns concat_source_columns(std::span<const JoinSource> sources);

// The layout of a narrowed row: a copy of each listed entry, its position
// field renumbered to its index in the new list.
OutputColumns select_join_columns(const OutputColumns& layout, std::span<const std::uint32_t> positions);

// The equi-join keys of one JOIN clause; `layout` already includes the right
// source's columns. Never fails: a conjunct that is no key pair stays residual.
JoinKeys extract_join_keys(const sql::JoinClause& join, const OutputColumns& layout, std::size_t left_width);
// The same for a bare ON condition (none: a join without condition).
JoinKeys extract_join_keys(const sql::Expr* on, const OutputColumns& layout, std::size_t left_width);

// The projection of the combined positions the rest of the query reads.
JoinProjection build_join_projection(std::span<const std::uint32_t> positions, std::size_t left_width);

}  // namespace viduvurar::exec
