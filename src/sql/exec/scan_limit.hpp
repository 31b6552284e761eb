// How many rows a table scan may stop after: LIMIT + OFFSET (saturating)
// when the scan's own order already is the statement's order and nothing
// between scan and LIMIT changes the number of rows. The scan's order is the
// statement's without ORDER BY, and with ORDER BY one column ascending,
// BINARY, of a type whose keys sort as its values or REAL, when the scan
// walks that column's keys in value order: through an index path, the key
// column the index walks after its equality prefix (REAL only under bounds
// on it: a walk of the whole prefix meets the NaN keys below -infinity
// first; see widen_real_order_walk), or one the prefix fixes, or the first primary-key column when the
// prefix fixes every index column; through any other path, the first
// primary-key column (REAL only through a primary-key path, for the same
// reason). NULLs must come where the walk meets them: first (ASC NULLS
// FIRST, or a column without NULLs), unless the index path walks them in a
// span of their own placed as the ORDER BY puts them. Between scan and LIMIT nothing may change
// the number of rows (no GROUP BY, HAVING, DISTINCT, aggregate or window
// function in the select list). A LIMIT that does not evaluate gives none;
// the statement reports it itself.
//
// scan_limit_for_block adds what stopping early must not change: every row
// the scan would skip could still make the general path fail only through
// the WHERE, so the limit applies only when the WHERE cannot fail on any
// row (none, or comparisons, BETWEENs and IS [NOT] NULL between bare columns
// and constants of the column's own type or NULL, joined by AND and OR:
// constants are literals, parameters, or expressions of them computed once
// without error).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/planner.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// The planner's options for a block's WHERE over its one stored table: IN
// lists probed, and ties between index paths broken for the column of a
// one-item ORDER BY naming a column of the table.
plan::PathOptions select_path_options(const sql::SelectStmt& select, const sql::TableSchema& table);

// `where_path`, here and below: plan_access_path(table, WHERE, true) when
// the caller holds it; `params`, here and below: the run's parameters, which
// the WHERE's constants and access path are taken under.
std::optional<std::uint64_t> plan_scan_limit(const sql::SelectStmt& select, const sql::TableSchema& table,
                                             std::span<const sql::Value> params,
                                             const plan::AccessPath* where_path = nullptr);

// Comparisons, BETWEENs and IS [NOT] NULL between bare columns and
// constants of the column's own type or NULL, joined by AND and OR: no row
// can make it fail.
bool where_cannot_fail(const sql::Expr& where, const sql::TableSchema& table, std::span<const sql::Value> params);

// LIMIT + OFFSET (saturating) when nothing between the scan and LIMIT
// changes the number of rows (the last condition of plan_scan_limit).
std::optional<std::uint64_t> rows_needed(const sql::SelectStmt& select, std::span<const sql::Value> params);

// Without WHERE, ORDER BY one column ascending with NULLs first, BINARY, of
// a type whose keys sort as its values, that is not the first primary-key
// column but the one key part (BINARY) of a plain index without predicate:
// the walk of the whole index, which hands the rows over in that order, rows
// of equal values (NULLs first) in primary-key order as a stable sort of the
// table leaves them. Not for REAL: -0.0 and +0.0, and NaNs of either sign,
// are equal values whose keys the index keeps apart (plan_backward_walk's
// forward walk takes that index, putting such ties in primary-key order).
std::optional<plan::IndexScan> ordered_index_walk(const sql::SelectStmt& select, const sql::TableSchema& table);

// Whether that walk, stopped after `needed` rows, costs less than a top-k
// over the table's `entries`: each row it fetches by its key costs about ten
// reads in a walk of the table, so up to a twentieth of the entries (at
// least 256).
bool ordered_walk_pays(std::uint64_t needed, std::uint64_t entries) noexcept;

std::optional<std::uint64_t> scan_limit_for_block(const sql::SelectStmt& select, const sql::TableSchema& table,
                                                  std::span<const sql::Value> params,
                                                  const plan::AccessPath* where_path = nullptr);

// ORDER BY one REAL column ascending (BINARY) that an index path walks after
// its equality prefix with no bounds of its own (`WHERE b = 7 ORDER BY r`
// over an index on (b, r)): the key order meets the NaNs below -infinity
// before the numbers, ORDER BY puts every NaN after them. The path is
// rewritten to walk the prefix in the ORDER BY's order instead: bounds of
// >= -infinity and <= +infinity (the numbers, then the NaNs below -infinity,
// then those above +infinity, each in key order) and the NULL keys in a span
// of their own, first or last as the ORDER BY puts them (NullKeys). That is
// the order the stable sort of the prefix's rows in key order gives, ties
// included (-0.0 before 0.0, NaNs in key order), over the same rows: the
// spans together hold every entry of the prefix. Only when the rewritten
// path then takes the scan limit (scan_limit_for_block); true when
// `path` was rewritten.
bool widen_real_order_walk(const sql::SelectStmt& select, const sql::TableSchema& table,
                           std::span<const sql::Value> params, plan::AccessPath& path);

// ORDER BY one column DESC with LIMIT, answered by walking a key order
// backwards and stopping after LIMIT + OFFSET rows (the mirror of the
// ascending rules above). The column is BINARY, of a type whose keys sort as
// its values or REAL, and the walk is
//   - the table's keys (from the last, or from the upper bound of a
//     primary-key range) when the column is the first primary-key column;
//   - an index path's entries when the column is the one the path walks
//     after its equality prefix, from the range's upper bound, or when the
//     column is the table's one primary-key column (not REAL) and the
//     prefix fixes every index column (the entries then follow the primary
//     key they carry);
//   - without WHERE, the whole index of ordered_index_walk's kind.
// NULL keys sort below every value, so a backward walk meets them last, as
// DESC puts them by default; NULLS FIRST takes the walk only for a column
// that never holds NULL. A REAL column is walked over the spans of its
// descending value order (plan::descending_key_spans): the NaN keys, then the
// numbers, a primary key from +infinity on (bounds of every REAL) and an
// index path without bounds of its own as widen_real_order_walk widens it,
// its NULL keys in a span placed as the ORDER BY puts them.
// The WHERE must be one that cannot fail (as for scan_limit_for_block), and
// nothing between scan and LIMIT may change the number of rows
// (rows_needed). Rows of equal values come out of the walk last first; the
// scan reads on past LIMIT + OFFSET to the end of the last group of equal
// values and hands each group over in key order, which is the order the
// stable sort of the general path gives them (see scan_backward).
// Without WHERE, the whole-index walk is taken only when ordered_walk_pays;
// dispatch asks that with the table's entry count (`whole_index`). There the
// general path sorts the table read in primary-key order, so a REAL
// column's groups (whose equal values -0.0 and 0.0, and NaNs, have different
// keys) are handed over in primary-key order; and that walk is also taken
// ascending (`forward`: ORDER BY a REAL column ASC LIMIT n without WHERE,
// which ordered_index_walk leaves out), over the ascending spans.
struct BackwardWalk {
  plan::AccessPath path;  // FullScan, PrimaryKeyRange or IndexScan
  std::uint16_t column = 0;
  std::uint64_t needed = 0;
  bool whole_index = false;    // an index walk without WHERE
  bool distinct_values = false;  // the column holds each value once (a one-column primary key, not REAL)
  // Every value once but REAL zeros and NaNs (a one-column REAL primary key).
  bool twins_only = false;
  bool forward = false;          // ascending: the spans walked forwards
  bool ties_by_primary_key = false;  // equal values handed over in primary-key order
};
std::optional<BackwardWalk> plan_backward_walk(const sql::SelectStmt& select, const sql::TableSchema& table,
                                               std::span<const sql::Value> params);

// The OFFSET a scan that hands its rows over in the statement's order may
// apply itself, counting the rows it passes over without decoding them: the
// OFFSET when it evaluates above 0 and nothing reads those rows. Nothing
// between scan and LIMIT may change the number of rows (rows_needed), every
// select-list item and ORDER BY item is * or a column of the table (or an
// output column), so that no expression evaluates on a skipped row, and the
// table has no VIRTUAL column (computed when a row is decoded). 0 otherwise.
// The caller passes it only to a scan that stops under the scan limit (the
// WHERE applied by the scan, which cannot fail).
std::uint64_t offset_rows_to_skip(const sql::SelectStmt& select, const sql::TableSchema& table,
                                  std::span<const sql::Value> params);

// Whether the block's LIMIT is a constant of 0 or less (a negative one counts as 0): no
// row of it is ever returned, so none is read or computed (an aggregate or
// sort over rows the block would throw away cannot fail it). A LIMIT that
// does not evaluate is not; the statement reports it itself.
bool limit_is_zero(const sql::SelectStmt& s, std::span<const sql::Value> params);
bool limit_is_zero(const std::optional<sql::Box<sql::Expr>>& limit, std::span<const sql::Value> params);

// A compound whose LIMIT is 0 has no rows whatever its operands hold: each
// operand runs as `body` with a LIMIT of 0 (in place of its own), which
// gives its column names and checks (OFFSET, ORDER BY positions) and no row.
sql::SelectBody without_rows(const sql::SelectBody& body);

// Whether the WITH items of a query need no rows: its body is a SELECT
// block or a compound whose LIMIT is a constant 0, and every item is a
// query (a data-modifying item always runs). Each item then runs as
// without_rows of itself: names and checks, no row.
bool ctes_need_no_rows(const sql::SelectQuery& query, std::span<const sql::Value> params);

// A block with a constant LIMIT of 0 needs no row of its derived tables
// either (FROM and JOIN subqueries, not LATERAL ones, whose rows depend on
// the row beside them): the block with each such query body that does not
// have LIMIT 0 yet run as without_rows of itself; none when there is none.
std::optional<sql::SelectStmt> derived_without_rows(const sql::SelectStmt& select, std::span<const sql::Value> params);

// OFFSET (evaluated, not applied when `offset_applied`) then LIMIT, in place.
Result<void, sql::SqlError> apply_offset_limit(std::vector<plan::Row>& rows, const sql::SelectStmt& stmt,
                                               std::span<const sql::Value> params, bool offset_applied = false);

}  // namespace viduvurar::exec
