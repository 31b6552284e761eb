// The planner's view of a WHERE clause: its AND-ed conjuncts, the key bound
// each one offers, and the constants it compares with.
//
// Column references are matched by column name only, ASCII
// case-insensitively; qualifiers are ignored. Every caller therefore passes
// only the conjuncts of its own table, with outer references already bound.
// `$N` parameters are read from `params`, the parameters of the run being
// planned (none: a `$N` is no constant).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::plan {

// The operands of nested ANDs, left to right, depth first; any other
// expression is a list of itself. The pointers borrow from `e`.
std::vector<const sql::Expr*> split_conjuncts(const sql::Expr& e);

// The column a Column or QualifiedColumn names in `table` (first match,
// ASCII case-insensitive), or nothing.
std::optional<std::uint16_t> column_reference(const sql::Expr& e, const sql::TableSchema& table);

// column op constant, or constant op column (op mirrored); op one of Eq, Lt,
// Gt, LtEq, GtEq; the constant as compared_value gives it.
std::optional<KeyCandidate> classify_conjunct(const sql::Expr& conjunct, const sql::TableSchema& table,
                                              std::span<const Value> params);

// classify_conjunct of each conjunct, aligned with them.
std::vector<std::optional<KeyCandidate>> classify_conjuncts(const std::vector<const sql::Expr*>& conjuncts,
                                                            const sql::TableSchema& table,
                                                            std::span<const Value> params);

// A literal, a `$N` within `params`, a bound outer value
// (not TEXT or BLOB: see compared_value), or a function call, cast, unary or binary operation,
// CASE or COALESCE that is safe to evaluate once now (its leaves literals,
// parameters and bound outer values) and holds no COLLATE (an evaluation
// error gives nothing).
std::optional<Value> constant_value(const sql::Expr& e, std::span<const Value> params);
// Whether a comparison of `side` (on the left when `side_left`) with a
// column declared under `column` (the collation its index or primary key is
// stored under) runs under that same collation, as eval::
// comparison_collation chooses it: neither operand holds a COLLATE, so the
// left operand's own collation decides (a column's always does; a bound
// value's, bare or under casts, is its outer column's), else the right's.
// BINARY and no collation are one; only the effective collations count.
bool position_collation_is_key(const sql::Expr& side, bool side_left, sql::Collation column);
// The value `side` bounds such a column with: constant_value's, and also a
// TEXT or BLOB value of a side carrying a bound value's collation (a bound
// value, bare or under casts) when position_collation_is_key; nothing for
// one whose collation differs from the key's.
std::optional<Value> compared_value(const sql::Expr& side, bool side_left, sql::Collation column,
                                    std::span<const Value> params);
// compared_value of a side the caller has found computed_constant (which
// reads the side's shape only, so a side evaluated once per run is checked
// once): the same value or nothing, without checking the shape again.
std::optional<Value> compared_computed_value(const sql::Expr& side, bool side_left, sql::Collation column,
                                             std::span<const Value> params);
// Whether `e` is one of the computed forms constant_value evaluates (a
// call, cast, unary or binary operation, CASE or COALESCE, safe to evaluate
// without a row and holding no COLLATE); literals, parameters and bound
// values alone are not.
bool computed_constant(const sql::Expr& e);

// Appends (low, column, GtEq) and (high, column, LtEq) for each non-negated
// BETWEEN of a column with two constants along the AND chain.
void collect_between_bounds(const sql::Expr& e, const sql::TableSchema& table, std::span<const Value> params,
                            std::vector<KeyCandidate>& out);
// The candidates secondary indexes are planned from: those BETWEEN bounds
// appended to the conjuncts' own (nothing for a table without indexes).
void append_index_between_bounds(const sql::Expr& where, const sql::TableSchema& table,
                                 std::span<const Value> params,
                                 std::vector<std::optional<KeyCandidate>>& candidates);

}  // namespace viduvurar::plan
