#include "sql/exec/select/aggregate_scan.hpp"

#include <type_traits>

#include "sql/exec/row_set.hpp"
#include "sql/exec/scan/inverted_scan.hpp"
#include "sql/exec/scan/jsonb_path_scan.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/exec/select/index_range_count.hpp"
#include "sql/exec/select/parallel_leaf_scan.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/single_table_plan.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::exec {

namespace {

using storage::ScanStep;

}  // namespace

// Folds one stored row into the states: the stored-row update without a
// WHERE; with one, the row's test first (stored bytes, else the WHERE over
// the decoded filter columns), then the decoded arguments. Expression
// arguments are programs over the decoded row, evaluated per passing row.
class AggregateRowStep {
 public:
  // `where_answered`: the entries handed over are exactly the WHERE's rows
  // (an exact key range), so no row is tested again.
  AggregateRowStep(const AggregateScanPlan& plan, const sql::SelectStmt& s, AggregateRowTests& tests,
                   std::span<AggregateState> states, DeferredErrors errors, const CancelToken* cancel,
                   bool where_answered)
      : plan_(plan),
        where_(static_cast<bool>(s.where_clause)),
        test_rows_(where_ && !where_answered && tests.where_),
        tests_(tests),
        states_(states),
        errors_(errors),
        cancel_(cancel),
        args_(plan.stored_arguments()) {
    tests_.evaluation_failed_.assign(plan.arguments.size(), false);
  }

  Result<ScanStep, sql::SqlError> operator()(ByteView key, ByteView record) {
    if ((rows_++ % kRowPollInterval) == 0 && cancel_ && cancel_->is_cancelled()) return Err{sql::SqlError::interrupted()};
    if (!where_ && !tests_.expressions_) {
      VIDU_TRY(update_group_aggregates(args_, key, record, states_, errors_));
      return ScanStep::Continue;
    }
    bool tested = true;
    if (!test_rows_) {
      // Expression arguments without a WHERE, or rows the path already
      // chose by the WHERE: every row passes (and folds as a passing row).
    } else if (const auto* c = std::get_if<ColumnCompare>(&plan_.key_filter)) {
      if (!VIDU_TRY(compare_scan_keys(*c, key, record))) return ScanStep::Continue;
    } else if (const auto* b = std::get_if<ColumnBetween>(&plan_.key_filter)) {
      if (!VIDU_TRY(compare_scan_range(*b, key, record))) return ScanStep::Continue;
    } else if (tests_.jsonb_) {
      // `column @> constant` decided on the stored cell; the rare undecided
      // record goes through the program.
      const JsonbVerdict v = VIDU_TRY(test_jsonb_cell(*tests_.jsonb_, record, cancel_));
      if (v == JsonbVerdict::No) return ScanStep::Continue;
      tested = v == JsonbVerdict::Yes;
    } else if (tests_.cell_tests_) {
      // The WHERE decided on the stored number cells, else by the program.
      const CellVerdict v = tests_.cell_tests_->decide(record);
      if (v == CellVerdict::Fails) return ScanStep::Continue;
      tested = v == CellVerdict::Holds;
    } else {
      tested = false;
    }
    if (tested && plan_.count_only) {
      for (AggregateState& st : states_) ++st.count;
      return ScanStep::Continue;
    }
    if (tested && plan_.stored_fold) {
      VIDU_TRY(update_group_aggregates(args_, key, record, states_, errors_));
      return ScanStep::Continue;
    }
    std::vector<sql::Value>& row = tests_.row_;
    if (plan_.filter_layout) {
      // JSONB and TSVECTOR cells are viewed in the record when every program
      // reads the row by reference: `row` is read for this row only (the
      // WHERE program, the argument programs, the folds, which copy what
      // they keep).
      if (tests_.borrow_) VIDU_TRY(sql::read_layout_cells_borrowed(*plan_.filter_layout, key, record, row));
      else VIDU_TRY(sql::read_layout_cells(*plan_.filter_layout, key, record, row));
    } else if (plan_.decode_plan) {
      VIDU_TRY(plan::decode_into(*plan_.decode_plan, key, record, row, cancel_));
    } else {
      VIDU_TRY(plan::decode_row_into(tests_.table_, *plan_.scope, key, record, row, cancel_));
    }
    if (!tested && !VIDU_TRY(tests_.program_->passes(row, cancel_))) return ScanStep::Continue;
    if (plan_.count_only) {
      for (AggregateState& st : states_) ++st.count;
      return ScanStep::Continue;
    }
    if (plan_.stored_fold) {
      VIDU_TRY(update_group_aggregates(args_, key, record, states_, errors_));
      return ScanStep::Continue;
    }
    VIDU_TRY(fold_passing_row(plan_, tests_.arguments_, row, states_, errors_, tests_.evaluation_failed_, cancel_));
    return ScanStep::Continue;
  }

 private:
  const AggregateScanPlan& plan_;
  bool where_;
  bool test_rows_;
  AggregateRowTests& tests_;
  std::span<AggregateState> states_;
  DeferredErrors errors_;
  const CancelToken* cancel_;
  StoredRowArguments args_;
  std::size_t rows_ = 0;
};

namespace {

// A run's path: the kept one, else planned into `planned`.
const plan::AccessPath& path_of_run(const AggregateScanKept& kept, std::optional<plan::AccessPath>& planned,
                                    const sql::SelectStmt& s, const sql::TableSchema& table,
                                    std::span<const sql::Value> params) {
  if (kept.path) return *kept.path;
  return planned.emplace(where_access_path(s, table, params));
}

// A run's tests: the kept ones, else built into `own` (none of a WHERE its
// path answers).
AggregateRowTests& tests_of_run(const AggregateScanKept& kept, std::optional<AggregateRowTests>& own,
                                const AggregateScanPlan& plan, const sql::SelectStmt& s,
                                const sql::TableSchema& table, const CancelToken* cancel,
                                std::span<const sql::Value> params, bool where_answered) {
  if (kept.tests) return *kept.tests;
  if (kept.kept_tests) return kept.kept_tests();
  return own.emplace(plan, s, table, cancel, params, !where_answered);
}

}  // namespace

AggregateRowTests::AggregateRowTests(const AggregateScanPlan& plan, const sql::SelectStmt& s,
                                     const sql::TableSchema& table, const CancelToken* cancel,
                                     std::span<const sql::Value> params, bool test_where)
    : AggregateRowTests(plan, test_where && s.where_clause ? s.where_clause->get() : nullptr, table, cancel,
                        params) {}

AggregateRowTests::AggregateRowTests(const AggregateScanPlan& plan, const sql::Expr* where,
                                     const sql::TableSchema& table, const CancelToken* cancel,
                                     std::span<const sql::Value> params, const sql::Expr* cells_where)
    : table_(table), where_(where != nullptr), row_(table.columns.size()) {
  // A WHERE the plan's key filter does not decide runs as a program
  // compiled once over the decoded row's layout, not by name per row.
  if (where && std::holds_alternative<std::monostate>(plan.key_filter)) {
    program_ = ScanFilterProgram::compile(*where, *plan.scope, params);
    // Rows the stored number cells already reject are never decoded.
    cell_tests_ = CellTests::of_filter(cells_where ? *cells_where : *where, table, params);
    jsonb_ = jsonb_cell_pushdown(*where, table, params, cancel);
  }
  for (const std::optional<sql::Expr>& a : plan.arguments) {
    arguments_.emplace_back();
    if (a) {
      arguments_.back() = ScanFilterProgram::compile(*a, *plan.scope, params);
      expressions_ = true;
    }
  }
  borrow_ = !program_ || program_->reads_row_in_place();
  for (const std::optional<ScanFilterProgram>& a : arguments_) borrow_ = borrow_ && (!a || a->reads_row_in_place());
}

bool AggregateRowTests::rebind() {
  if (jsonb_) return false;
  return !program_ || (program_->leaves_rebindable() && program_->rebind_leaves());
}

Result<std::optional<sql::Value>, sql::SqlError> counted_index_value(RunView view,
                                                                    const sql::SelectStmt& s,
                                                                    const sql::TableSchema& table,
                                                                    const AggregateScanPlan& plan,
                                                                    const AggregateScanKept& kept) {
  using Out = std::optional<sql::Value>;
  if (is_cancelled(view.cancel())) return Err{sql::SqlError::interrupted()};
  if (!s.where_clause || !plan.count_only || plan.specs.size() != 1 || !kept.path || !kept.range_covers_where)
    return Out();
  const std::optional<std::uint64_t> counted = VIDU_TRY(count_index_range(view, s, table, *kept.path, true));
  if (!counted) return Out();
  AggregateState state = fresh_aggregate_state(plan.specs.front());
  state.count = *counted;
  return Out(VIDU_TRY(aggregate_state_finish(state)));
}

plan::AccessPath where_access_path(const sql::SelectStmt& s, const sql::TableSchema& table,
                                   std::span<const sql::Value> params) {
  if (!s.where_clause) return plan::FullScan{};
  return plan::plan_access_path(table, s.where_clause->get(), false, params,
                                plan::PathOptions{true, std::nullopt});
}

Result<void, sql::SqlError> fold_passing_row(const AggregateScanPlan& plan,
                                             std::span<const std::optional<ScanFilterProgram>> arguments,
                                             std::span<const sql::Value> row, std::span<AggregateState> states,
                                             DeferredErrors errors, std::vector<bool>& evaluation_failed,
                                             const CancelToken* cancel) {
  static const sql::Value null;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (arguments[i]) {
      // The general path evaluates an aggregate's argument over every row
      // before folding: an evaluation error replaces an earlier fold error.
      if (evaluation_failed[i]) continue;
      auto v = arguments[i]->eval(row, cancel);
      if (!v) {
        if (v.error().is_interrupted()) return Err{std::move(v).error()};
        errors[i] = std::move(v).error();
        evaluation_failed[i] = true;
        continue;
      }
      if (!errors[i]) VIDU_TRY(defer_error(aggregate_state_update_value(states[i], *v), errors, i));
      continue;
    }
    if (errors[i]) continue;
    const AggregateSpec& spec = plan.specs[i];
    VIDU_TRY(defer_error(
        aggregate_state_update_value(states[i], spec.kind == AggregateKind::CountStar ? null : row[spec.column]),
        errors, i));
  }
  return {};
}

Result<QueryResult, sql::SqlError> finish_aggregate_scan(const AggregateScanPlan& plan,
                                                         std::span<const AggregateState> states,
                                                         std::span<const std::optional<sql::SqlError>> errors,
                                                         const sql::SelectStmt& s, std::span<const sql::Value> params) {
  QueryResult out;
  out.names = plan.names;
  out.rows.push_back(VIDU_TRY(finish_group_states(states, errors)));
  VIDU_TRY(apply_offset_limit(out.rows, s, params));
  return out;
}

namespace {

// A COUNT(*)-only plan whose WHERE an inverted index answers (one full-text
// match or JSONB containment with its index, as the SELECT of those rows
// reads them): where the index is exact for the WHERE, the size of the
// posting lists' intersection; else the rows the lists name, fetched in key
// order and each tested against the WHERE. False when no such path applies
// (a write transaction with index entries still queued, or a lossy answer
// holding more rows than fetching them by key pays for, reads the table
// instead).
Result<bool, sql::SqlError> count_inverted_answer(RunView view, const sql::SelectStmt& s,
                                                  const sql::TableSchema& table, const AggregateScanPlan& plan,
                                                  const AggregateScanKept& kept, std::span<AggregateState> states,
                                                  DeferredErrors errors) {
  if (!s.where_clause || !plan.count_only || kept.path || !plan::uses_inverted_operator(**s.where_clause) ||
      !inverted_index_readable(view))
    return false;
  const plan::AccessPath path =
      plan::plan_access_path(table, s.where_clause->get(), true, view.params);
  const auto* inverted = std::get_if<plan::InvertedScan>(&path);
  if (!inverted) return false;
  const CancelTokenRef token = view.cancel();
  if (!inverted->needs_recheck) {
    // A query of plain lexemes under AND: the rows whose vector holds every
    // lexeme are the WHERE's rows and the terms' intersection names each of
    // them once, so its size is the count and no row is read.
    const PostingKeys keys = VIDU_TRY(inverted_scan_candidates(view, *inverted));
    for (AggregateState& st : states) st.count += keys.size();
    return true;
  }
  // Each row fetched by its key costs about ten reads of a walk of the
  // table: past a twentieth of its entries (at least 256) the walk, which
  // tests the WHERE on the stored cells, costs less. The posting lists are
  // read only as far as it takes to tell.
  const std::uint64_t most = std::max<std::uint64_t>(view.entry_count(table.name) / 20, kIndexBatchMax);
  const std::optional<PostingKeys> found =
      VIDU_TRY(inverted_scan_candidates_up_to(view, *inverted, table.name, static_cast<std::size_t>(most)));
  if (!found) return false;
  const PostingKeys& keys = *found;
  std::optional<AggregateRowTests> own;
  AggregateRowStep step(plan, s, tests_of_run(kept, own, plan, s, table, token.get(), view.params, false), states,
                        errors, token.get(), false);
  std::vector<std::uint8_t> buffer;
  const auto key_of = [&](std::size_t i) { return ByteView(keys[i]); };
  VIDU_TRY(view.get_each_ahead<sql::SqlError>(table.name, keys.size(), key_of, key_of, buffer,
                                              [&](ByteView k, ByteView r) { return step(k, r); }));
  return true;
}

}  // namespace

// A counted index range or, on a read snapshot, the parallel leaf scan
// first when they apply; else the walk of the planned path, each entry
// folded into the aggregate states.
Result<QueryResult, sql::SqlError> execute_aggregate_scan(RunView view, const sql::SelectStmt& s,
                                                          const sql::TableSchema& table,
                                                          const AggregateScanPlan& plan,
                                                          const AggregateScanKept& kept) {
  const CancelTokenRef token = view.cancel();
  if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};
  std::vector<AggregateState> states = init_aggregate_states(plan.specs);
  std::vector<std::optional<sql::SqlError>> errors(states.size());
  std::optional<plan::AccessPath> planned;
  const plan::AccessPath& path = path_of_run(kept, planned, s, table, view.params);
  if (s.where_clause && plan.count_only) {
    const bool covered = kept.path && kept.range_covers_where;
    if (auto counted = VIDU_TRY(count_index_range(view, s, table, path, covered))) {
      for (AggregateState& st : states) st.count = *counted;
      return finish_aggregate_scan(plan, states, errors, s, view.params);
    }
  }
  if (VIDU_TRY(count_inverted_answer(view, s, table, plan, kept, states, errors))) {
    if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};
    return finish_aggregate_scan(plan, states, errors, s, view.params);
  }
  // The chunked scan runs on worker threads, which a snapshot allows.
  if (!s.where_clause && plan.parallel_safe && view.snapshot()) {
    ChunkedStates merged = VIDU_TRY(parallel_aggregate_scan(*view.snapshot(), table.name, plan));
    if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};
    return finish_aggregate_scan(plan, merged.states, merged.errors, s, view.params);
  }
  std::optional<AggregateRowTests> own;
  const bool exact = path_is_exact(path);
  AggregateRowStep step(plan, s, tests_of_run(kept, own, plan, s, table, token.get(), view.params, exact), states, errors,
                        token.get(), exact);
  if (kept.whole_tests && path_narrows(path)) {
    // The kept tests hold only for the path's own entries: a range given
    // up is walked as the whole table under the whole WHERE instead.
    const auto visit = [&](ByteView k, ByteView r) { return step(k, r); };
    if (!VIDU_TRY(visit_path_range_entries(view, table, path, visit))) {
      AggregateRowStep whole(plan, s, kept.whole_tests(), states, errors, token.get(), false);
      const plan::AccessPath table_walk = plan::FullScan{};
      VIDU_TRY(walk_path_entries(view, table, table_walk, whole));
    }
  } else {
    VIDU_TRY(walk_path_entries(view, table, path, step));
  }
  if (is_cancelled(token)) return Err{sql::SqlError::interrupted()};
  return finish_aggregate_scan(plan, states, errors, s, view.params);
}

}  // namespace viduvurar::exec
