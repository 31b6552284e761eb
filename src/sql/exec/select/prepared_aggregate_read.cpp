/*
 * Runs a single-table aggregate block again and again from one kept plan, taking new bound values
 * each time instead of planning afresh. Preparation copies the table definition, plans the scan
 * against that copy and remembers the block's address. A run then works in a fixed order: check
 * the block, remake the key filter, re-bind the access path, choose the row tests, scan. Filter,
 * path and tests are written back into the shared state for the next run, so copies of one
 * prepared object work on the same state. An empty result, as opposed to an error, hands the block
 * back to the caller.
 */
#include "sql/exec/select/prepared_aggregate_read.hpp"

#include <algorithm>
#include <functional>
#include <variant>

#include "sql/exec/select/aggregate_scan.hpp"
#include "sql/exec/select/prepared_key_read.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/planner.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

bool list_holds_leaf(const sql::SelectStmt& block) {
  bool found = false;
  for (const sql::SelectItem& item : block.columns) {
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr) continue;
    // The walk has no early exit, so `found ||` keeps a hit made by an earlier node or item.
    sql::walk_expr(**item.expr, [&](const sql::Expr& x) { found = found || x.is<sql::ex::BoundColumn>(); });
  }
  return found;
}

// The kept tests rebound to the leaves' current values, built again (over
// `where`, the stored-cell tests over `cells_where`) when they cannot be.
AggregateRowTests& rebound_tests(std::optional<AggregateRowTests>& tests, const AggregateScanPlan& plan,
                                 const sql::Expr* where, const sql::TableSchema& table, const CancelToken* cancel,
                                 std::span<const sql::Value> params, const sql::Expr* cells_where = nullptr) {
  // A failed rebind empties the optional, so the next line covers both the first run and a
  // rebuild. The returned reference points into `tests` and lasts only until the next reset.
  if (tests && !tests->rebind()) tests.reset();
  if (!tests) tests.emplace(plan, where, table, cancel, params, cells_where);
  return *tests;
}

// Names `qualifier.column` as `column` in `e` and the operands of its
// operators; true when any was renamed. Other nodes are left as they are:
// the stored-cell tests take nothing else.
bool unqualify_own_columns(sql::Expr& e, std::string_view qualifier) {
  if (const auto* q = e.as<sql::ex::QualifiedColumn>()) {
    if (!sql::ascii_iequals(q->table, qualifier)) return false;
    // The name is copied out first because `q` points into the node that the assignment below
    // replaces.
    std::string name = q->column;
    e.node = sql::ex::Column{std::move(name)};
    return true;
  }
  if (auto* b = e.as<sql::ex::BinaryOp>()) {
    const bool left = unqualify_own_columns(*b->left, qualifier);
    // The recursive call stands before `|| left` so that the right operand is visited even when
    // the left one was renamed. For `t.a = t.b`, the reverse order would short-circuit and leave
    // `t.b` qualified.
    return unqualify_own_columns(*b->right, qualifier) || left;
  }
  if (auto* u = e.as<sql::ex::UnaryOp>()) return unqualify_own_columns(*u->expr, qualifier);
  return false;
}

// `conjunct` with the block's own columns unqualified; none when it names
// none qualified (the conjunct itself serves).
std::optional<sql::Expr> own_columns_unqualified(const sql::Expr& conjunct, const sql::SelectStmt& block) {
  sql::Expr copy = conjunct;
  // An alias replaces the table name as qualifier: under `FROM orders o`, `o.x` becomes `x` while
  // `orders.x` stays as written.
  if (!unqualify_own_columns(copy, block.from_alias ? *block.from_alias : block.from)) return std::nullopt;
  return copy;
}

}  // namespace

Result<std::optional<PreparedAggregateRead>, sql::SqlError> PreparedAggregateRead::prepare(
    const catalog::Catalog& catalog, const SharedNameMap& named, const sql::SelectStmt& block,
    std::span<const sql::Value> params) {
  using Out = std::optional<PreparedAggregateRead>;
  if (block.limit || block.offset || block.distinct || list_holds_leaf(block)) return Out();
  const sql::TableSchema* table = prepared_read_table(catalog, named, block);
  if (!table) return Out();
  auto state = std::make_shared<State>();
  state->table = *table;
  // Planned against the state's own copy, not the catalog's table, because the plan goes on
  // referring to that definition after this call returns.
  std::optional<AggregateScanPlan> plan = VIDU_TRY(plan_aggregate_scan(block, state->table, params, nullptr));
  if (!plan) return Out();
  state->plan = std::move(*plan);
  state->cells_fixed = where_cells_fixed(**block.where_clause, state->table);
  // Only the address is kept, so the block must outlive this object and stay where it is. New leaf
  // values are expected in place, in the same tree.
  state->block = &block;
  state->path = plan::RebindablePath::prepare(state->table, **block.where_clause);
  PreparedAggregateRead out;
  out.state_ = std::move(state);
  return Out(std::move(out));
}

Result<std::optional<QueryResult>, sql::SqlError> PreparedAggregateRead::run(const sql::SelectStmt& block,
                                                                             SubqueryTxn txn) {
  std::optional<ScalarRun> r = VIDU_TRY(run_any(block, txn, false));
  if (!r) return std::optional<QueryResult>();
  // With `count_as_value` false, run_any never takes its counted branch, so the variant holds a
  // QueryResult here.
  return std::optional<QueryResult>(std::get<QueryResult>(std::move(*r)));
}

Result<std::optional<PreparedAggregateRead::ScalarRun>, sql::SqlError> PreparedAggregateRead::run_scalar(
    const sql::SelectStmt& block, SubqueryTxn txn) {
  return run_any(block, txn, true);
}

std::optional<PreparedAggregateRead::PathAhead> PreparedAggregateRead::path_ahead(const sql::SelectStmt& block,
                                                                                std::span<const sql::Value> params) {
  State& st = *state_;
  if (&block != st.block) return std::nullopt;
  if (const plan::AccessPath* path = st.path ? st.path->rebind(params) : nullptr)
    return PathAhead{*path, !(st.plan.count_only && st.path->range_covers_where())};
  // Coverage of the WHERE is known only for a re-bound path, so a path planned in full reports
  // that rows are fetched, even for a COUNT(*).
  return PathAhead{plan::plan_access_path(st.table, block.where_clause->get(), true, params), true};
}

Result<std::optional<PreparedAggregateRead::ScalarRun>, sql::SqlError> PreparedAggregateRead::run_any(
    const sql::SelectStmt& block, SubqueryTxn txn, bool count_as_value) {
  using Out = std::optional<ScalarRun>;
  State& st = *state_;
  // The kept tests and path read the leaves of the block prepared.
  if (&block != st.block) return Out();
  ScanPredicate filter = aggregate_key_filter(**block.where_clause, st.table, &st.cells_fixed, txn.params);
  // Compared before the kept filter is overwritten: a run that gives up here leaves the plan as it
  // was, and a later run whose values fit can still use it.
  if (std::holds_alternative<std::monostate>(filter) != std::holds_alternative<std::monostate>(st.plan.key_filter))
    return Out();
  st.plan.key_filter = std::move(filter);
  const CancelTokenRef token = txn.cancel();
  const plan::AccessPath* path = st.path ? st.path->rebind(txn.params) : nullptr;
  AggregateRowTests* tests = nullptr;
  if (path && !st.path->expressed().empty() && std::holds_alternative<std::monostate>(st.plan.key_filter)) {
    // Conjuncts are compared by address, which works because each run uses the same block. While
    // the path answers the same ones, the split below is skipped and the narrow tests are only
    // rebound.
    if (st.path->expressed() != st.narrowed_by) {
      st.narrowed_by = st.path->expressed();
      st.narrow_tests.reset();
      std::vector<const sql::Expr*> left = plan::split_conjuncts(**block.where_clause);
      std::erase_if(left, [&](const sql::Expr* c) {
        return std::find(st.narrowed_by.begin(), st.narrowed_by.end(), c) != st.narrowed_by.end();
      });
      // Example: for `a = leaf AND b > 5` with `a = leaf` answered by the path, `b > 5` is left
      // and becomes narrow_where. With `AND c < 9` added, two are left, `narrows` is false and
      // narrow_where goes unread.
      st.narrows = left.size() <= 1;
      st.narrow_where = left.empty() ? nullptr : left.front();
      st.narrow_cells.reset();
      if (st.narrow_where) st.narrow_cells = own_columns_unqualified(*st.narrow_where, block);
    }
    if (st.narrows)
      tests = &rebound_tests(st.narrow_tests, st.plan, st.narrow_where, st.table, token.get(), txn.params,
                             st.narrow_cells ? &*st.narrow_cells : nullptr);
  }
  // Deferred, so the whole-WHERE tests are built or rebound only if the scan asks for them. The
  // lambda captures locals and is passed on by std::ref, so it must not be called after this
  // function returns.
  const auto whole_tests = [&]() -> AggregateRowTests& {
    return rebound_tests(st.tests, st.plan, block.where_clause->get(), st.table, token.get(), txn.params);
  };
  AggregateScanKept kept;
  kept.path = path;
  kept.tests = tests;
  kept.range_covers_where = path && st.path->range_covers_where();
  if (tests) kept.whole_tests = std::ref(whole_tests);
  else kept.kept_tests = std::ref(whole_tests);
  // An empty answer from counted_index_value is no failure: the run falls through to the ordinary
  // scan with the same `kept`.
  if (count_as_value)
    if (auto counted = VIDU_TRY(counted_index_value(txn, block, st.table, st.plan, kept)))
      return Out(std::move(*counted));
  return Out(VIDU_TRY(execute_aggregate_scan(txn, block, st.table, st.plan, kept)));
}

}  // namespace viduvurar::exec
