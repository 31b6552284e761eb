// Joining one row set (the left rows) with one source's rows (the right rows)
// for one JOIN clause, of any kind: INNER, CROSS, LEFT, RIGHT, FULL OUTER.
//
// execute_join is the single entry. It chooses between the join specialised
// for one INTEGER key (join_integer_key: an ordered merge when the left rows
// ascend strictly on the key, else a map from 64-bit keys) and the general
// hash join over the key index (hash_join_rows). The right side is always the
// indexed one; the left rows are read once, in order.
// join_key_counts is the entry for right rows known only by their key
// counts (the join chain's route when it reads nothing else of them).
//
// Output order (both algorithms): the left rows in order, each with its
// matches in ascending right-row order (key order in the merge, which equals
// right-row order for equal keys because the key sort is stable); then, for
// RIGHT and FULL joins, the unmatched right rows in right order.
//
// Cancellation: one countdown of 256 steps per call, shared by every loop
// (the left-key scan, the integer join, the index build, the probes); each
// row visited and each right candidate examined counts a step. A tripped
// token fails the join with Interrupted and no partial result remains.
//
// Ownership: the left rows are consumed. The right rows are lent for
// modification: the ordered merge moves a right row into its output row
// (each right row joins at most one left row there); callers do not use the
// right rows after the call. hash_join_rows only reads them, so a cached
// plan may share them.
//
// The ON condition is never evaluated when the key pairs cover it; otherwise
// it is evaluated on each pair: by a pair program (scan_filter.hpp) reading
// the left and right rows where they lie and computing terms over one side
// once per row of that side, or, when a term needs the general evaluator, on
// the full joined row. The projection, when given, shapes
// every output row either way (the condition has read the row first).
// When the column pairs leave the condition residual, equalities of a value
// of the right row with one of the left row, one of them computed, may still
// give keys (expression_keys.hpp); the join then hashes and probes by them
// and evaluates the ON condition only on the candidate pairs.
//
// Row filter: a join may decide the block's WHERE clause on each joined row
// as it is built (a program compiled over the layout of the output rows:
// projected when a projection is given, else full width). A row
// that fails it is never stored; every row, null-extended ones included, is
// tested once, in output order, exactly as a WHERE stage after the join
// would. The first error of the filter ends the filtering; it is reported
// when the join itself ends without an error of its own (the join's error
// wins, as it would have come first), so errors stay those of joining first
// and filtering after.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/row_context.hpp"
#include "sql/exec/join/join_helpers.hpp"
#include "sql/exec/join/join_layout.hpp"
#include "sql/exec/join/key_index.hpp"
#include "sql/exec/scan/scan_filter.hpp"

namespace viduvurar::exec {

// What one join needs besides its rows; everything is borrowed.
struct JoinSpec {
  JoinType kind = JoinType::Inner;
  const sql::Expr* on = nullptr;
  const OutputColumns* layout = nullptr;  // left and right columns
  std::size_t left_width = 0;
  std::size_t right_width = 0;
  // The left rows ascend on a one-column primary key at this position.
  bool left_ordered = false;
  std::uint32_t left_key_position = 0;
  const JoinProjection* projection = nullptr;
  const JoinKeys* keys = nullptr;
  const CancelToken* token = nullptr;
  // Supplies the values of subquery slots inside the ON condition.
  eval::InputSlotProvider* applier = nullptr;
  // The WHERE clause decided per output row (see the row filter above).
  const ScanFilterProgram* where = nullptr;
  // Set by hash_join_rows when the error it returns is the row filter's
  // (the join itself ended without one).
  bool* where_failed = nullptr;
  // The probe rows of the ON condition's expression keys (one per left row,
  // expression_keys.hpp) when the caller computed them already; else empty.
  std::span<const Row> expression_probes;
  // The run's parameters, which the ON condition's programs are compiled under.
  std::span<const sql::Value> params;
  // The ON condition's pair program over these right rows, compiled by the
  // caller and kept across its calls (a streamed chain joins its left rows
  // piece by piece), so that each right row's terms are computed once for
  // the whole join, not once per call; null: each call compiles its own.
  ScanFilterProgram* pair_program = nullptr;
};

Result<std::vector<Row>, sql::SqlError> execute_join(std::vector<Row> left, std::vector<Row>& right,
                                                     const JoinSpec& spec);
// The same over right rows that must stay unchanged (never the merge).
Result<std::vector<Row>, sql::SqlError> execute_join(std::vector<Row> left, std::span<const Row> right,
                                                     const JoinSpec& spec);

// The integer-key join: Done with the output rows, or Declined with the left
// rows handed back untouched (a right key neither NULL nor INTEGER).
struct IntegerJoinDeclined {
  std::vector<Row> left;
};
using IntegerJoinOutcome = std::variant<std::vector<Row>, IntegerJoinDeclined>;

Result<IntegerJoinOutcome, sql::SqlError> join_integer_key(std::vector<Row> left, std::vector<Row>& right,
                                                           JoinType kind, std::uint32_t left_key,
                                                           std::uint32_t right_key, std::size_t left_width,
                                                           std::size_t right_width, bool ordered,
                                                           const JoinProjection* projection,
                                                           JoinCountdown& countdown,
                                                           const ScanFilterProgram* where = nullptr);

// The map of the integer join: each INTEGER right key to its right
// positions in row order (NULL keys left out), one countdown step per row;
// none when some right key is neither NULL nor INTEGER.
Result<std::optional<JoinBucketMap>, sql::SqlError> build_integer_key_map(std::span<const Row> right,
                                                                          std::uint32_t right_key,
                                                                          JoinCountdown& countdown);
// The integer join over such a map (the right rows are only read): every
// kind, matched flags for RIGHT and FULL, the projection when given. With
// `probes` (one row per left row), the key is read at `left_key` of the left
// row's probe row instead of the left row itself.
Result<std::vector<Row>, sql::SqlError> join_integer_map(std::vector<Row> left, std::span<const Row> right,
                                                         const JoinBucketMap& map, JoinType kind,
                                                         std::uint32_t left_key, std::size_t left_width,
                                                         std::size_t right_width, const JoinProjection* projection,
                                                         JoinCountdown& countdown,
                                                         const ScanFilterProgram* where = nullptr,
                                                         std::span<const Row> probes = {});

// Whether a join under `keys` tests its ON condition on its candidate pairs
// by a pair program: the keys leave part of it, and no term reads subquery
// slots (those keep the evaluator, which asks the applier for them).
bool join_uses_pair_program(const JoinSpec& spec, const JoinKeys& keys) noexcept;

// The pair program hash_join_rows tests the ON condition of `spec` with over
// `right_rows` right rows and the joined layout's `scope` (see JoinSpec's
// pair_program); none when some term needs the joined row.
std::optional<ScanFilterProgram> compile_join_pair_program(const JoinSpec& spec, const eval::ColumnScope& scope,
                                                          std::size_t right_rows);

// The general hash join over a key index built from `right` (the same rows,
// unchanged), the projection applied to its output rows when given.
// With `probes` (one row per left row), the key pairs' left positions index
// the left row's probe row instead of the left row itself; with `build`
// (one row per right row, in order), the index was built from those rows
// and the pairs' right positions index them instead of the right rows.
Result<std::vector<Row>, sql::SqlError> hash_join_rows(std::vector<Row> left, std::span<const Row> right,
                                                       const JoinSpec& spec, const JoinHashTable& table,
                                                       JoinCountdown& countdown, std::span<const Row> probes = {},
                                                       std::span<const Row> build = {});

// A join's right rows known only by one INTEGER key column, the one column
// the join reads of them: each key held, ascending and distinct, with the
// number of right rows holding it (rows whose key is NULL are left out; they
// match nothing).
struct RightKeyCounts {
  std::vector<std::int64_t> keys;
  std::vector<std::uint64_t> counts;
};

// The single-key INNER or LEFT join over such right rows: each left row
// joins as many right rows as hold its key, each of them the right table's
// width of NULLs but the key column, which is what a read of that column
// alone gives; so the output rows (and the row filter's tests, in output
// order) are those of join_integer_key and join_integer_map over the rows
// themselves. Every left key must be NULL or INTEGER (the caller checks).
Result<std::vector<Row>, sql::SqlError> join_key_counts(std::vector<Row> left, const RightKeyCounts& right,
                                                        const JoinSpec& spec);

// Whether every left key value at the position is NULL or INTEGER (one
// countdown step per row).
Result<bool, sql::SqlError> left_keys_are_integers(std::span<const Row> left, std::uint32_t left_key,
                                                   JoinCountdown& countdown);

// Whether a condition value counts as true: everything but NULL, INTEGER 0
// and BOOLEAN false.
bool join_condition_true(const sql::Value& v) noexcept;

}  // namespace viduvurar::exec
