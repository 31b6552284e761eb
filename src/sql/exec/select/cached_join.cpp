/*
 * Runs a join plan on one storage snapshot, reusing right-hand inputs that earlier runs at the
 * same generation left in a JoinInputCache. The run shape holds what depends on plan and block
 * alone: layouts, decoders and the prepared select list. join_run starts from the driving rows and
 * takes the JOIN clauses in order, either probing the right table or joining from whole inputs.
 * The result goes back as rows or on to the select pipeline. Cache fields are read and written
 * under its mutex, while finished inputs are constant and shared by pointer.
 */
#include "sql/exec/select/cached_join.hpp"

#include "sql/exec/join/covering_source.hpp"
#include "sql/exec/join/expression_keys.hpp"
#include "sql/exec/join/hash_join.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/exec/join/probe_log.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::exec {

using sql::SqlError;

// Chooses the index kept for one clause. A lone expression key gets an integer map, a condition
// made of one pair gets an integer map when the column allows it, and other covered conditions get
// a general hash table. NoJoinIndex leaves the work to each run.
Result<JoinIndex, SqlError> build_join_index(std::span<const Row> right, const JoinKeys& keys,
                                             JoinCountdown& countdown,
                                             std::optional<std::uint32_t> expression_key_column) {
  VIDU_TRY(countdown.test());
  if (!keys.covers_condition && expression_key_column) {
    std::optional<JoinBucketMap> map = VIDU_TRY(build_integer_key_map(right, *expression_key_column, countdown));
    if (map) return JoinIndex(IntegerKeyMap{*expression_key_column, std::move(*map)});
  }
  // With a condition the pairs do not cover, or no pairs at all, nothing is kept and join_run
  // prepares a table if it comes to need one.
  if (!keys.covers_condition || keys.pairs.empty()) return JoinIndex(NoJoinIndex{});
  if (keys.pairs.size() == 1) {
    // No map means the column's values do not suit one, and the general table below is built
    // instead.
    std::optional<JoinBucketMap> map = VIDU_TRY(build_integer_key_map(right, keys.pairs[0].right, countdown));
    if (map) return JoinIndex(IntegerKeysIndex{std::move(*map)});
  }
  return JoinIndex(VIDU_TRY(prepare_join_keys(right, nullptr, keys, countdown)));
}

namespace {

// Measures inputs in values, not bytes: 1000 rows of 5 columns count as 5000. The first row's
// width stands for its whole table, and a counted key weighs 2, for the key and its count.
std::uint64_t input_size(const JoinInputs& inputs) {
  std::uint64_t total = 0;
  for (const std::vector<Row>& rows : inputs.right_rows)
    if (!rows.empty()) total += static_cast<std::uint64_t>(rows.size()) * rows[0].size();
  for (const std::optional<RightKeyCounts>& counts : inputs.key_counts)
    if (counts) total += 2 * static_cast<std::uint64_t>(counts->keys.size());
  return total;
}

// The counted right rows of clause `i` when the plan counts them and the
// index's entries give the counts.
Result<std::optional<RightKeyCounts>, SqlError> counted_right_rows(const JoinPlan& plan, std::size_t i,
                                                                    storage::ReadTxn& snapshot) {
  // A `counted_by` list shorter than the clauses is accepted; the clauses past its end count as
  // not counted.
  if (i >= plan.counted_by.size() || !plan.counted_by[i]) return std::optional<RightKeyCounts>();
  // Source 0 is the driving table, so the right side of clause i is source i + 1.
  const sql::TableSchema& table = plan.sources[i + 1];
  return covering_key_counts(RunView(snapshot, {}), table, table.indexes[*plan.counted_by[i]]);
}

// The cache's inputs when they are the snapshot's, else null with the
// lookups the runs at the snapshot's generation have spent so far.
struct CacheState {
  std::shared_ptr<const JoinInputs> inputs;
  // Stays 0 when `inputs` is set, as a run with cached inputs does not probe.
  std::uint64_t probe_spent = 0;
};

// Looks without building anything, so a run can still choose to probe. Inputs of another
// generation are ignored but left in place.
CacheState current_inputs(JoinInputCache& cache, const storage::ReadTxn& snapshot) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  const std::uint64_t generation = snapshot.generation();
  if (cache.inputs && cache.inputs->generation == generation) return CacheState{cache.inputs, 0};
  // The first run at a different generation restarts the count, because lookups made against other
  // data say nothing about the cost at this one.
  if (!cache.probed || cache.probed_generation != generation) {
    cache.probed = true;
    cache.probed_generation = generation;
    cache.probe_spent = 0;
  }
  return CacheState{nullptr, cache.probe_spent};
}

// Adds a run's lookups to those of its generation (unless a later
// generation has started counting meanwhile).
void add_probe_spent(JoinInputCache& cache, std::uint64_t generation, std::uint64_t spent) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.probed && cache.probed_generation == generation) cache.probe_spent += spent;
}

Result<std::shared_ptr<const JoinInputs>, SqlError> join_inputs(const JoinPlan& plan, const JoinRunShape& shape,
                                                                JoinInputCache& cache, storage::ReadTxn& snapshot,
                                                                JoinCountdown& countdown) {
  // Held through the whole build, so a run that arrives meanwhile waits and can take the finished
  // inputs without reading the tables again.
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Tested again because current_inputs released the mutex, and another run may have stored the
  // inputs since.
  if (cache.inputs && cache.inputs->generation == snapshot.generation()) return cache.inputs;
  auto built = std::make_shared<JoinInputs>();
  built->generation = snapshot.generation();
  const std::size_t clauses = plan.join_keys.size();
  built->right_rows.resize(clauses);
  built->key_counts.resize(clauses);
  // Read whole (or counted), without a filter, and kept across runs: no
  // parameter takes part.
  for (std::size_t i = 0; i < clauses; ++i) {
    built->key_counts[i] = VIDU_TRY(counted_right_rows(plan, i, snapshot));
    // A counted clause keeps an empty row list, and join_run must look at `key_counts` before it
    // uses `right_rows`.
    if (!built->key_counts[i])
      built->right_rows[i] =
          VIDU_TRY(join_source_rows(RunView(snapshot, {}), plan.sources[i + 1], &plan.source_columns[i + 1]));
  }
  built->join_indexes.reserve(clauses);
  // Counted clauses get an empty index as a filler, so that position i belongs to clause i in each
  // of the three lists.
  for (std::size_t i = 0; i < clauses; ++i)
    built->join_indexes.push_back(built->key_counts[i]
                                      ? JoinIndex(NoJoinIndex{})
                                      : VIDU_TRY(build_join_index(built->right_rows[i], plan.join_keys[i], countdown,
                                                                  shape.expression_key_columns[i])));
  std::shared_ptr<const JoinInputs> inputs = std::move(built);
  // Inputs over the limit serve this run and are freed with its last pointer; what the cache held
  // before stays there.
  if (input_size(*inputs) <= kJoinInputCacheLimit) cache.inputs = inputs;
  return inputs;
}

// Reads the first table's rows, by a single key lookup when the plan has key terms and they yield
// a key, otherwise by a scan with the driving filter.
Result<std::vector<Row>, SqlError> driving_rows(const JoinPlan& plan, const JoinRunShape& shape,
                                                storage::ReadTxn& snapshot, std::span<const sql::Value> params,
                                                const CancelToken* token) {
  const sql::TableSchema& table = plan.sources[0];
  if (plan.driving_key) {
    const std::optional<sql::ByteBuffer> key = VIDU_TRY(build_key_from_terms(*plan.driving_key, table, params));
    if (key) {
      auto stored = snapshot.get(table.name, *key);
      if (!stored.ok()) return Err{SqlError(std::move(stored).error())};
      std::vector<Row> rows;
      // A key with no stored row gives an empty left side, not an error.
      if (!*stored) return rows;
      if (token && token->is_cancelled()) return Err{SqlError::interrupted()};
      rows.push_back(VIDU_TRY(plan::decode_row_with_plan(shape.driving_decoder, *key, **stored, token)));
      return rows;
    }
  }
  const sql::Expr* filter = plan.driving_filter ? &*plan.driving_filter : nullptr;
  return join_source_rows(RunView(snapshot, params), table, &plan.source_columns[0], filter);
}

}  // namespace

namespace {

// Whether a run ends on the kept layout (the last clause holds the picks).
bool ends_picked(const JoinRunShape& shape) {
  // The emptiness test protects back(). Kept columns alone are not enough: without a projection
  // for the last clause the run ends on the full layout.
  return shape.kept_layout && !shape.picks.empty() && shape.picks.back().has_value();
}

}  // namespace

// Takes neither parameters nor a snapshot, so one shape can serve many runs of the plan.
std::shared_ptr<const JoinRunShape> prepare_join_run_shape(const JoinPlan& plan, const sql::SelectStmt& block) {
  VIDU_ASSERT(!plan.sources.empty() && plan.join_keys.size() + 1 == plan.sources.size() &&
                  block.joins.size() == plan.join_keys.size(),
              "a join plan has one source per FROM and JOIN item");
  auto shape = std::make_shared<JoinRunShape>();
  shape->driving_decoder = plan::build_decode_plan(plan.sources[0], plan.source_columns[0]);
  for (std::size_t i = 0; i < block.joins.size(); ++i)
    shape->probe_decoders.push_back(plan::build_decode_plan(plan.sources[i + 1], plan.source_columns[i + 1]));
  OutputColumns layout;
  sql::append_qualified_columns(layout, source_qualifier(block.from, block.from_alias), plan.sources[0]);
  // Columns to the left of the clause at hand: with tables of 3, 2 and 4 columns it is 3 for the
  // first join and 5 for the second.
  std::size_t left_width = plan.sources[0].columns.size();
  for (std::size_t i = 0; i < block.joins.size(); ++i) {
    const sql::JoinClause& clause = block.joins[i];
    sql::append_qualified_columns(layout, source_qualifier(clause.table.name, clause.table.alias),
                                  plan.sources[i + 1]);
    // A copy of the layout so far, so the ON clause of step i sees the tables up to its own and
    // none that follow.
    shape->step_layouts.push_back(layout);
    // Set for the last clause alone, since dropping columns earlier could take away what a later
    // ON clause reads.
    std::optional<JoinProjection> picks;
    if (plan.kept_columns && i + 1 == block.joins.size())
      picks = build_join_projection(*plan.kept_columns, left_width);
    shape->picks.push_back(std::move(picks));
    std::optional<std::uint32_t> expression_key_column;
    // Applies when ON is a single pair whose right side is a plain column. Its values are the same
    // on each run, so a map over them can be kept, while the left side may be computed.
    if (!plan.join_keys[i].covers_condition && clause.on_clause)
      if (std::optional<ExpressionKeys> ek = find_expression_keys(**clause.on_clause, layout, left_width);
          ek && !ek->computed_right() && ek->only_pairs && ek->keys.pairs.size() == 1)
        expression_key_column = ek->keys.pairs[0].right;
    shape->expression_key_columns.push_back(expression_key_column);
    left_width += plan.sources[i + 1].columns.size();
  }
  shape->full_scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(layout));
  if (plan.kept_columns && !block.joins.empty()) {
    shape->kept_layout = select_join_columns(layout, *plan.kept_columns);
    shape->kept_scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(*shape->kept_layout));
  }
  // Prepared against the layout a run ends on; positions taken from the other layout would read
  // the wrong columns.
  shape->projection = ends_picked(*shape) ? prepare_projection(*shape->kept_layout, block.columns, shape->kept_scope.get(), false)
                             : prepare_projection(layout, block.columns, shape->full_scope.get(), false);
  return shape;
}

namespace {

// The joined rows of one run, laid out by `columns` (one of the shape's
// final layouts).
struct ShapedRows {
  std::vector<Row> rows;
  // Borrowed from the shape, as is `scope`, so the shape must outlive this struct.
  const OutputColumns* columns = nullptr;
  const eval::ColumnScope* scope = nullptr;
  // Set when the last join has decided the WHERE, so that the pipeline need not.
  bool where_applied = false;
};

// Below this many driving rows the pipeline's WHERE stage costs less than
// compiling the clause for the last join.
constexpr std::size_t kJoinWhereAbove = 8;

// `where`: the block's WHERE clause for the last join to decide (see
// where_decided_by_join), or null.
Result<ShapedRows, SqlError> join_run(const JoinPlan& plan, const JoinRunShape& shape, JoinInputCache& cache,
                                      storage::ReadTxn& snapshot, const sql::SelectStmt& block,
                                      std::span<const sql::Value> params, const sql::Expr* where) {
  VIDU_ASSERT(block.joins.size() == plan.join_keys.size() && shape.step_layouts.size() == block.joins.size(),
              "a join plan has one source per FROM and JOIN item");
  const CancelTokenRef token_ref = snapshot.cancel();
  // Borrowed from `token_ref`, which therefore has to live to the end of the run.
  const CancelToken* token = token_ref.get();
  JoinCountdown countdown(token);

  std::vector<Row> rows = VIDU_TRY(driving_rows(plan, shape, snapshot, params, token));
  // Inputs the cache holds for this snapshot cost nothing: every clause
  // joins from them. Otherwise a clause whose left rows are few is probed
  // (a table too large for the cache always; one it could hold until the
  // lookups spent at this generation reach its rows, see the header), and
  // the inputs are read (and cached when they fit) when the first clause
  // that does not probe needs them.
  const CacheState state = current_inputs(cache, snapshot);
  // This pointer keeps the inputs alive for the run even if another run replaces them in the
  // cache.
  std::shared_ptr<const JoinInputs> inputs = state.inputs;
  std::optional<KeyedRowSource> keyed;
  std::uint64_t spent = 0;
  if (!inputs) {
    keyed = keyed_rows(RunView(snapshot, params));
    // Wraps the count so that probing stops paying: a 500-row table small enough to cache loses
    // its count once earlier runs have spent 500 lookups, while a larger one keeps it. The old
    // function is moved into the closure before the new one is assigned, so the closure does not
    // call itself.
    keyed->entry_count = [count = std::move(keyed->entry_count), before = state.probe_spent](const sql::TableSchema& t) {
      std::optional<std::uint64_t> n = count(t);
      if (n && *n * t.columns.size() <= kJoinInputCacheLimit && before >= *n) n.reset();
      return n;
    };
  }
  // The last join's rows are picked when it holds the picks; the WHERE
  // program reads them by that layout's scope.
  const bool picked = ends_picked(shape);
  const eval::ColumnScope* final_scope = picked ? shape.kept_scope.get() : shape.full_scope.get();
  std::optional<ScanFilterProgram> where_program;
  // Decided by the driving rows: 8 leave the WHERE to the pipeline, 9 try to compile it. If no
  // program results, `where_applied` stays false and the pipeline still filters.
  if (where && !block.joins.empty() && rows.size() > kJoinWhereAbove)
    where_program = ScanFilterProgram::compile(*where, *final_scope, params);

  std::size_t left_width = plan.sources[0].columns.size();
  for (std::size_t i = 0; i < block.joins.size(); ++i) {
    const sql::JoinClause& clause = block.joins[i];
    const JoinKeys& keys = plan.join_keys[i];
    const std::size_t right_width = plan.sources[i + 1].columns.size();
    const JoinProjection* proj = shape.picks[i] ? &*shape.picks[i] : nullptr;
    // Given to the last clause alone, because the WHERE may read columns of any table in the
    // block.
    const ScanFilterProgram* filter = where_program && i + 1 == block.joins.size() ? &*where_program : nullptr;
    // Holds pointers to the plan, the shape and locals, so it must not outlive this iteration.
    JoinSpec spec;
    spec.kind = clause.join_type;
    spec.on = clause.on_clause ? clause.on_clause->get() : nullptr;
    spec.layout = &shape.step_layouts[i];
    spec.left_width = left_width;
    spec.right_width = right_width;
    spec.projection = proj;
    spec.keys = &keys;
    spec.token = token;
    spec.where = filter;
    spec.params = params;

    std::optional<ProbedRows> probed;
    // Once one clause has loaded the inputs, the clauses after it stop probing, as join_inputs
    // loads all of them together.
    if (const ProbePlan* planned = i < plan.probes.size() && plan.probes[i] ? &*plan.probes[i] : nullptr;
        planned && !inputs) {
      // An empty result means the probe was declined, and the clause falls through to the whole
      // inputs.
      probed = VIDU_TRY(probe_right_rows(rows, spec, plan.sources[i + 1], *planned, &plan.source_columns[i + 1],
                                         nullptr, *keyed, &shape.probe_decoders[i]));
      if (probe_log_active())
        note_probe_run(plan.sources[i + 1], source_qualifier(clause.table.name, clause.table.alias), *planned,
                       probed.has_value());
    }
    if (probed) {
      // Must be charged before the next line but one moves `rows` away, or the count would be of
      // an emptied list.
      spent += static_cast<std::uint64_t>(rows.size()) * kProbeCost;
      spec.expression_probes = probed->key_rows;
      rows = VIDU_TRY(execute_join(std::move(rows), probed->right, spec));
      // Each path through the loop has to add the right width, or the next clause would split its
      // columns at the wrong place.
      left_width += right_width;
      continue;
    }
    if (!inputs) inputs = VIDU_TRY(join_inputs(plan, shape, cache, snapshot, countdown));
    // For a counted clause the index supplied how many right rows each key has, so the rows
    // themselves need not be read.
    if (const std::optional<RightKeyCounts>& counts = inputs->key_counts[i]) {
      // The left keys hold their INTEGER column's values; were one of
      // another type, the rows are read for this run after all.
      if (VIDU_TRY(left_keys_are_integers(rows, keys.pairs[0].left, countdown))) {
        rows = VIDU_TRY(join_key_counts(std::move(rows), *counts, spec));
      } else {
        // `right_rows` is empty for a counted clause, so the table is read here, for this run and
        // outside the cache.
        const std::vector<Row> read = VIDU_TRY(
            join_source_rows(RunView(snapshot, params), plan.sources[i + 1], &plan.source_columns[i + 1]));
        const JoinHashTable fresh = VIDU_TRY(prepare_join_keys(read, nullptr, keys, countdown));
        rows = VIDU_TRY(hash_join_rows(std::move(rows), read, spec, fresh, countdown));
      }
      left_width += right_width;
      continue;
    }
    const std::vector<Row>& right = inputs->right_rows[i];
    const JoinIndex& index = inputs->join_indexes[i];

    bool done = false;
    if (keys.covers_condition && keys.pairs.size() == 1) {
      const bool integers = VIDU_TRY(left_keys_are_integers(rows, keys.pairs[0].left, countdown));
      // The map answers integer keys alone; if a left key has another type, the clause goes on to
      // the general joins below.
      if (const auto* ints = std::get_if<IntegerKeysIndex>(&index); ints && integers) {
        rows = VIDU_TRY(join_integer_map(std::move(rows), right, ints->map, clause.join_type, keys.pairs[0].left,
                                         left_width, right_width, proj, countdown, filter));
        done = true;
      }
    }
    if (!done) {
      // Holds joined rows, and hides the row source of the same name declared above.
      std::optional<std::vector<Row>> keyed;
      // get_if gives null when the kept index is of another kind, so the callee is told that no
      // map is ready.
      if (!keys.covers_condition)
        keyed = VIDU_TRY(join_by_expression_keys(rows, right, spec, countdown, std::get_if<IntegerKeyMap>(&index)));
      if (keyed) {
        rows = std::move(*keyed);
      } else if (const auto* prepared = std::get_if<JoinHashTable>(&index)) {
        rows = VIDU_TRY(hash_join_rows(std::move(rows), right, spec, *prepared, countdown));
      } else {
        // Reached when no index was kept, or when the kept integer map does not suit the left
        // keys. The table is built for this run and then discarded.
        const JoinHashTable fresh = VIDU_TRY(prepare_join_keys(right, nullptr, keys, countdown));
        rows = VIDU_TRY(hash_join_rows(std::move(rows), right, spec, fresh, countdown));
      }
    }
    left_width += right_width;
  }

  // Added once, after the last clause, so a run that fails midway leaves the count as it was.
  if (spent) add_probe_spent(cache, snapshot.generation(), spent);
  ShapedRows out;
  out.rows = std::move(rows);
  // back() requires at least one JOIN clause in the block.
  out.columns = picked ? &*shape.kept_layout : &shape.step_layouts.back();
  out.scope = final_scope;
  out.where_applied = where_program.has_value();
  return out;
}

// A plan without a stored shape gets one built for this run; the caller's pointer is then what
// keeps it alive.
std::shared_ptr<const JoinRunShape> shape_of(const JoinPlan& plan, const sql::SelectStmt& block) {
  return plan.shape ? plan.shape : prepare_join_run_shape(plan, block);
}

}  // namespace

Result<JoinedTableRows, SqlError> cached_join_rows(const JoinPlan& plan, JoinInputCache& cache,
                                                   storage::ReadTxn& snapshot, const sql::SelectStmt& block,
                                                   std::span<const sql::Value> params) {
  const std::shared_ptr<const JoinRunShape> shape = shape_of(plan, block);
  // Passes no WHERE, so the returned rows are joined but not yet filtered by the clause.
  ShapedRows joined = VIDU_TRY(join_run(plan, *shape, cache, snapshot, block, params, nullptr));
  JoinedTableRows out;
  // Copied because the layout belongs to the shape, which may end with this call.
  out.columns = *joined.columns;
  out.rows = std::move(joined.rows);
  return out;
}

Result<QueryResult, SqlError> execute_cached_join(const JoinPlan& plan, JoinInputCache& cache,
                                                  storage::ReadTxn& snapshot, const sql::SelectStmt& block,
                                                  std::span<const sql::Value> params) {
  const CancelTokenRef token = snapshot.cancel();
  const std::shared_ptr<const JoinRunShape> shape = shape_of(plan, block);
  ShapedRows joined;
  // Tested before join_run, so LIMIT 0 costs no read and does not touch the cache.
  if (limit_is_zero(block, params)) {
    // No row is kept: nothing is read or joined.
    joined.columns = &shape->step_layouts.back();
    joined.scope = shape->full_scope.get();
    // With no rows there is nothing to filter, and the pipeline is told the WHERE is settled.
    joined.where_applied = true;
  } else {
    joined = VIDU_TRY(join_run(plan, *shape, cache, snapshot, block, params, where_decided_by_join(block)));
  }
  PipelineInput in;
  in.columns = *joined.columns;
  // The scope is borrowed from `shape`, which this function holds until the pipeline returns.
  in.scope = joined.scope;
  in.stmt = &block;
  in.width = joined.columns->size();
  in.cancel = token.get();
  in.params = params;
  in.where_applied = joined.where_applied;
  // The prepared list fits the layout every run but one of LIMIT 0 ends on.
  const OutputColumns& final_layout = ends_picked(*shape) ? *shape->kept_layout : shape->step_layouts.back();
  // Compares addresses, not contents. Under LIMIT 0 the columns are the full layout, so a list
  // prepared for the kept layout is withheld and the pipeline gets no prepared projection.
  if (joined.columns == &final_layout) in.projection = &shape->projection;
  return run_select_pipeline(std::move(joined.rows), in);
}

}  // namespace viduvurar::exec
