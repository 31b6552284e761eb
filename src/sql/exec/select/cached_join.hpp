// The join part of a compiled SELECT plan: one block whose FROM table is
// joined with one or more base tables (any kind), no table function or
// subquery among the sources.
//
// The right tables are read whole (or, for a clause the plan counts, counted
// per key from an index, see join_chain.hpp's plan_key_counts), so their rows and the indexes built over
// them depend only on the committed data: they are kept in the plan's
// JoinInputCache, keyed by the snapshot's commit generation, and rebuilt
// only after a commit. A run that finds them stale (or absent) looks the
// right rows of a clause up by key instead, by the probe its plan holds for
// the clause (JoinPlan::probes, the general chain's plan_probe_joins), when
// its left rows are few (index_probe_join.hpp), nothing kept, as long as:
//   - the table is too large for the cache (its entries times its width
//     above kJoinInputCacheLimit, so it would be read whole at every run),
//     or
//   - the runs at this generation have spent fewer lookups than the table
//     has rows (each probing run adds its left rows times kProbeCost, the
//     lookup's cost in rows of the scan and build it replaces): past that,
//     reading the table once into the cache costs less than probing on.
// So a loop that commits before every run (the refill would serve one run)
// probes every run, and a table that stops changing is cached again after
// at most about twice the cost of refilling it at once. Either way a run
// answers from the snapshot's rows. The inputs are read only when some
// clause needs them, after the driving rows.
//
// The FROM table (the driving table) is read at every run, through one
// primary-key lookup when the plan has a driving key whose terms convert,
// else through its own WHERE conjuncts as a filter (and the key path they
// allow) when it has some, else whole; its rows flow through the joins in
// order, and the joined rows go through the general SELECT pipeline.
//
// A clause joined by one key computed from the left row keeps the integer
// map over its right column with the inputs (expression_keys.hpp); keys
// computed from the right rows are computed, and hashed, at every run.
//
// EXPLAIN: a run takes the nodes of the general chain over the same block,
// decided once for both (join_chain.hpp): the driving table's key path or
// filter, each JOIN table's covering index or scan (read whole: a chain in
// which a JOIN table's own WHERE conjuncts give it a key path keeps no join
// part, compile_join_plan), the planned key counts and the planned probes.
// The kept inputs are those reads made by an earlier run at the same commit
// generation; a run that joins from them tries no probe (and notes none).
//
// JoinInputs are shared by reference counting and never changed once built
// (the lazily built members of a PreparedKeys index are write-once cells
// behind the index's own mutex). They are cached only when the right
// sources hold at most 262,144 values in all (rows times the first row's
// width, summed); larger inputs serve the current run only.
//
// Locking: the cache's mutex is held while the inputs are tested and, when
// stale, read and indexed, so concurrent runs of one plan wait for a single
// builder; joining and the pipeline run outside it. A failed or cancelled
// build caches nothing. The lookup count is read and added to under the
// same mutex; runs of older snapshots may restart it (it only times the
// refill, never decides what a run answers).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/expression_keys.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/join/join_layout.hpp"
#include "sql/exec/join/key_index.hpp"
#include "sql/exec/join/key_terms.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/plan/decode_plans.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::exec {

inline constexpr std::uint64_t kJoinInputCacheLimit = 262'144;

// What every run of a join plan lays out the same way, built once from the
// plan and its block: the driving table's decoder, the decoder a clause's
// key lookups read its right rows by, the combined layout after each JOIN
// clause, the picks of the last clause, the layout a picked run ends with,
// and the column scope of each final layout. Nothing in it depends on the
// data: it stays valid across commits, as long as the plan (built under one
// catalog generation) does.
struct JoinRunShape {
  plan::RowDecoder driving_decoder;
  // Per clause: build_decode_plan of the right table's source columns, for
  // probe_right_rows (index_probe_join.hpp).
  std::vector<plan::RowDecoder> probe_decoders;
  std::vector<OutputColumns> step_layouts;  // after clause i: sources 0..i+1
  std::vector<std::optional<JoinProjection>> picks;  // per clause; only the last may hold one
  std::shared_ptr<const eval::ColumnScope> full_scope;  // of step_layouts.back()
  std::optional<OutputColumns> kept_layout;
  std::shared_ptr<const eval::ColumnScope> kept_scope;
  // The block's SELECT list over the layout a run ends with (kept_layout
  // when the last clause holds the picks, else step_layouts.back()).
  PreparedProjection projection;
  // Per clause: the right column of an ON condition that is one equality of
  // a right column with an expression over the left row (expression_keys.hpp),
  // whose integer map the cached inputs then keep.
  std::vector<std::optional<std::uint32_t>> expression_key_columns;
};

// Read-only once compiled.
struct JoinPlan {
  std::vector<std::string> source_names;          // lowercased; the FROM table first
  std::vector<sql::TableSchema> sources;          // copies, same order
  std::vector<std::vector<std::uint16_t>> source_columns;  // per source, ascending
  std::optional<std::vector<std::uint32_t>> kept_columns;  // combined positions the block reads
  std::vector<JoinKeys> join_keys;                // one per JOIN clause
  // Per JOIN clause: the position of the index the clause's right rows are
  // counted by (join_chain.hpp's plan_key_counts), none where they are read.
  std::vector<std::optional<std::size_t>> counted_by;
  // Per JOIN clause: its planned index probe (join_chain.hpp's
  // plan_probe_joins), none where its right rows are never looked up by key.
  JoinProbePlan probes;
  std::optional<std::vector<KeyTerm>> driving_key;  // one term per FROM primary-key column
  std::optional<sql::Expr> driving_filter;        // the FROM table's own WHERE conjuncts, unqualified
  std::shared_ptr<const JoinRunShape> shape;      // set by prepare_join_run_shape; else built per run
};

// The run shape of a compiled plan over its block (the block's FROM and JOIN
// items give the qualifiers): called once when the plan is compiled.
std::shared_ptr<const JoinRunShape> prepare_join_run_shape(const JoinPlan& plan, const sql::SelectStmt& block);

// The index of one JOIN clause's right rows.
struct IntegerKeysIndex {
  JoinBucketMap map;
};
struct NoJoinIndex {};
using JoinIndex = std::variant<IntegerKeysIndex, JoinHashTable, IntegerKeyMap, NoJoinIndex>;

struct JoinInputs {
  std::vector<std::vector<Row>> right_rows;  // per JOIN clause: needed columns only, in key order
  std::vector<JoinIndex> join_indexes;
  // Per JOIN clause the plan counts: its right rows counted per key, held
  // instead of the rows (then empty, with NoJoinIndex).
  std::vector<std::optional<RightKeyCounts>> key_counts;
  std::uint64_t generation = 0;
};

struct JoinInputCache {
  std::mutex mutex;
  std::shared_ptr<const JoinInputs> inputs;
  // The generation the last run that found `inputs` stale read, and the
  // lookups its runs have spent probing (left rows times kProbeCost).
  bool probed = false;
  std::uint64_t probed_generation = 0;
  std::uint64_t probe_spent = 0;
};

// The index for one clause: when the keys cover the condition, the integer
// map for one key pair over INTEGER (or NULL) right keys, else the general
// key index; when they do not, the integer map at `expression_key_column`
// when given and every right key there is INTEGER or NULL; else none.
// Tests the token first.
Result<JoinIndex, sql::SqlError> build_join_index(std::span<const Row> right, const JoinKeys& keys,
                                                  JoinCountdown& countdown,
                                                  std::optional<std::uint32_t> expression_key_column = std::nullopt);

// The joined rows of one run and the columns they are laid out by (the kept
// columns when the last join applied the plan's picks, else every column of
// the combined layout). `block` is the statement's SELECT block (its JOIN
// clauses give the kinds and ON conditions, its FROM and JOIN items the
// qualifiers); `params` the run's parameters (the driving key's).
Result<JoinedTableRows, sql::SqlError> cached_join_rows(const JoinPlan& plan, JoinInputCache& cache,
                                                        storage::ReadTxn& snapshot, const sql::SelectStmt& block,
                                                        std::span<const sql::Value> params);

// One run of the plan's join part: the joined rows of cached_join_rows
// through the general SELECT pipeline (WHERE, grouping, ordering,
// projection, LIMIT and OFFSET), with the snapshot's token.
Result<QueryResult, sql::SqlError> execute_cached_join(const JoinPlan& plan, JoinInputCache& cache,
                                                       storage::ReadTxn& snapshot, const sql::SelectStmt& block,
                                                       std::span<const sql::Value> params);

}  // namespace viduvurar::exec
