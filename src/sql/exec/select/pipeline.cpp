/*
 * Takes one SELECT block over a single row source from table scan to finished result. The scan
 * half works out which columns the block reads, turns them into decode plans and hands those to a
 * scan, which reports back whether it already applied the WHERE clause. The pipeline half filters
 * what is left to filter, then picks one path for the block: window, aggregate, distinct,
 * output-ordered, input-ordered or plain. Flags in PipelineInput say which stages the scan has
 * done, so that none is done twice. Each path cuts by OFFSET and LIMIT at the point where the cut
 * no longer changes the answer, and the cancel token is polled between stages and inside long
 * loops.
 */
#include "sql/exec/select/pipeline.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/aggregate/execute_aggregate.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/order_by.hpp"
#include "sql/exec/output_columns.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/row_set.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/exec/select/correlated_stages.hpp"
#include "sql/exec/window/eval_window.hpp"
#include "sql/interruptible_sort.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/scan_projection.hpp"
#include "sql/sort/partial_select.hpp"
#include "sql/sort/row_sorts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

// Loops test `i % 256 == 0`, so the token is polled at row 0 and then every 256 rows, which bounds
// the work done after a cancel without paying for a poll per row.
constexpr std::size_t kPipelinePoll = 256;
// Caps the size the distinct set is created with: 50 rows ask for 50, a million rows ask for 1024,
// since the number of distinct rows is not known beforehand.
constexpr std::size_t kDistinctPresize = 1024;

// An empty `limit` means the statement has no LIMIT, which differs from LIMIT 0.
struct Counts {
  std::optional<std::int64_t> limit;
  std::int64_t offset = 0;
};
// With `offset_applied` the rows OFFSET skips are gone already: the offset
// still evaluates (its errors are the statement's) and counts 0.
Result<Counts, sql::SqlError> eval_counts(const sql::SelectStmt& stmt, bool offset_applied,
                                          std::span<const sql::Value> params) {
  // LIMIT is evaluated before OFFSET, so when both fail the LIMIT error is the one reported.
  Counts c;
  if (stmt.limit) c.limit = VIDU_TRY(plan::eval_integer_constant(**stmt.limit, params));
  if (stmt.offset) c.offset = VIDU_TRY(plan::eval_integer_constant(**stmt.offset, params));
  if (offset_applied) c.offset = 0;
  return c;
}

// The kind is tested first because `expr` is dereferenced without a check; star items hold nothing
// to test and count as no match.
bool any_item(const sql::SelectStmt& s, bool (*test)(const sql::Expr&)) {
  return std::any_of(s.columns.begin(), s.columns.end(), [test](const sql::SelectItem& i) {
    return i.kind == sql::SelectItem::Kind::Expr && test(**i.expr);
  });
}
bool has_window(const sql::Expr& e) { return plan::expr_contains_window_function(e); }
bool has_aggregate(const sql::Expr& e) { return sql::expr_contains_aggregate(e, false); }

// HAVING without GROUP BY counts, and so does an aggregate found in ORDER BY alone, as in SELECT 1
// FROM t ORDER BY count(*). Window functions are tested before this by the caller.
bool needs_aggregation(const sql::SelectStmt& s) {
  if (!s.group_by.empty() || s.having || any_item(s, has_aggregate)) return true;
  return std::any_of(s.order_by.begin(), s.order_by.end(),
                     [](const sql::OrderByItem& o) { return has_aggregate(*o.expr); });
}

// One such item is enough to send the whole ORDER BY down the output path: in ORDER BY 1, b the
// second key is still read from the input rows, but the first needs the projected ones.
bool refers_output(const sql::SelectStmt& s) {
  return std::any_of(s.order_by.begin(), s.order_by.end(),
                     [](const sql::OrderByItem& o) { return o.output_ordinal || o.output_name; });
}

// With 8 rows or fewer names are looked up per row; from 9 on, the clause is rewritten once to
// column positions.
constexpr std::size_t kBindWhereAbove = 8;

// Requires a WHERE clause. Works in two passes: the first records a verdict per row, the second
// closes the gaps, so an error or a cancel in the first pass leaves the rows where they were.
Result<void, sql::SqlError> apply_where(std::vector<Row>& rows, const PipelineInput& in) {
  const sql::SelectStmt& s = *in.stmt;
  // Owns the scope when the caller gave none. `scope` then refers into it, so it has to live as
  // long as the loops below.
  std::optional<eval::ColumnScope> built;
  const eval::ColumnScope& scope = in.scope ? *in.scope : built.emplace(eval::build_column_scope(in.columns));
  // Over more than a few rows the column names are resolved once, not per row.
  std::optional<sql::Expr> bound;
  if (rows.size() > kBindWhereAbove) bound = eval::bind_column_positions(**s.where_clause, scope);
  const sql::Expr& where = bound ? *bound : **s.where_clause;
  std::vector<std::uint8_t> keep(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kPipelinePoll == 0) VIDU_TRY(sql::poll_token(in.cancel));
    const eval::RowContext rc = eval::row_context(scope, rows[i], in.params, in.cancel);
    keep[i] = VIDU_TRY(where_keeps(where, eval::EvalContext{rc, in.slots}));
  }
  // Kept rows slide down in order: verdicts 1, 0, 1 move row 2 into slot 1 and the resize leaves
  // two rows. The `out != i` test avoids moving a row onto itself.
  std::size_t out = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) rows[out] = std::move(rows[i]);
    ++out;
  }
  rows.resize(out);
  return sql::poll_token(in.cancel);
}

// The prepared projection serves when there are no slots. With slots present the items have to be
// evaluated through project_rows, which receives them.
Result<QueryResult, sql::SqlError> project(std::vector<Row>& rows, const PipelineInput& in) {
  if (in.projection && !in.slots)
    return project_prepared(in.projection->names, *in.projection, in.columns, in.stmt->columns, rows, in.params,
                            in.cancel, in.scope);
  return project_rows(in.columns, in.stmt->columns, rows, in.params, in.cancel, in.scope, in.slots);
}

// Cuts before projecting, so the select items are evaluated for returned rows alone: with ten rows
// and LIMIT 2 OFFSET 3, two rows are projected, and an item that would fail on a skipped row
// raises no error.
Result<QueryResult, sql::SqlError> unordered_path(std::vector<Row> rows, const PipelineInput& in) {
  VIDU_TRY(apply_offset_limit(rows, *in.stmt, in.params, in.offset_applied));
  QueryResult out = VIDU_TRY(project(rows, in));
  VIDU_TRY(sql::poll_token(in.cancel));
  return out;
}

// For ORDER BY keys that can all be computed from the input rows. It sorts the unprojected rows
// and leaves the cut and the projection to unordered_path.
Result<QueryResult, sql::SqlError> input_ordered_path(std::vector<Row> rows, const PipelineInput& in) {
  const sql::SelectStmt& s = *in.stmt;
  if (in.order_applied) return unordered_path(std::move(rows), in);
  if (!s.limit) {
    VIDU_TRY(order_rows(rows, s.order_by, in.columns, in.params, in.cancel, in.slots));
  } else {
    // The count has to cover the offset too, because those rows are dropped after the sort: LIMIT
    // 10 OFFSET 5 needs the first 15 rows in order. If the scan skipped them already, the offset
    // counts 0.
    const Counts c = VIDU_TRY(eval_counts(s, in.offset_applied, in.params));
    const std::uint64_t keep = sort::keep_count(c.limit, c.offset);
    // With nothing to return the sort is skipped, but unordered_path still runs on the empty set
    // and supplies the result's shape.
    if (keep == 0)
      rows.clear();
    else if (rows.size() <= keep)
      VIDU_TRY(order_rows(rows, s.order_by, in.columns, in.params, in.cancel, in.slots));
    else
      VIDU_TRY(order_rows_limited(rows, s.order_by, in.columns, keep, in.params, in.cancel, in.slots));
  }
  return unordered_path(std::move(rows), in);
}

// For ORDER BY items that name an output column. Every row is projected before the cut, since the
// order can depend on a projected value.
Result<QueryResult, sql::SqlError> output_ordered_path(std::vector<Row> rows, const PipelineInput& in) {
  const sql::SelectStmt& s = *in.stmt;
  const std::vector<sql::ColumnDef> output = build_select_output_columns(s.columns, in.columns);
  // Keys are evaluated before project(), which gets the rows by mutable reference. Items that
  // refer to the output are filled in afterwards from the projected rows, so `keys[i]` and
  // `projected.rows[i]` must keep describing the same row until the sort.
  std::vector<Row> keys = VIDU_TRY(eval_order_keys(rows, s.order_by, in.columns, in.params, in.cancel, in.slots));
  QueryResult projected = VIDU_TRY(project(rows, in));
  VIDU_TRY(resolve_output_order_keys(keys, projected.rows, s.order_by, output, in.cancel));
  const std::vector<sql::Collation> collations = VIDU_TRY(order_key_collations(s.order_by, in.columns, output));
  if (!s.limit) {
    VIDU_TRY(sort::sort_rows_by_keys(projected.rows, keys, s.order_by, collations, in.cancel));
  } else {
    const Counts c = VIDU_TRY(eval_counts(s, in.offset_applied, in.params));
    const std::uint64_t keep = sort::keep_count(c.limit, c.offset);
    // Same three cases as on the input-ordered path: nothing to keep, everything kept and fully
    // sorted, or a partial sort that puts the leading `keep` rows in order.
    if (keep == 0)
      projected.rows.clear();
    else if (projected.rows.size() <= keep)
      VIDU_TRY(sort::sort_rows_by_keys(projected.rows, keys, s.order_by, collations, in.cancel));
    else
      VIDU_TRY(sort::partial_sort_rows(projected.rows, keys, s.order_by, collations, keep, in.cancel));
  }
  VIDU_TRY(apply_offset_limit(projected.rows, s, in.params, in.offset_applied));
  VIDU_TRY(sql::poll_token(in.cancel));
  return projected;
}

// DISTINCT without ORDER BY over a list of expression items: each input row
// is evaluated into one reused output row and only rows new to the set are
// kept, so no projected copy of every input row is built. Rows are
// evaluated in input order, so the first error is the one projecting every
// row would meet first.
bool streams_distinct(const sql::SelectStmt& s) {
  // A star item rules streaming out, because the loop that follows evaluates exactly one
  // expression per item.
  return s.order_by.empty() && std::all_of(s.columns.begin(), s.columns.end(), [](const sql::SelectItem& i) {
           return i.kind == sql::SelectItem::Kind::Expr && i.expr;
         });
}

Result<QueryResult, sql::SqlError> streamed_distinct_path(std::vector<Row> rows, const PipelineInput& in) {
  const sql::SelectStmt& s = *in.stmt;
  VIDU_TRY(sql::poll_token(in.cancel));
  const eval::ColumnScope scope = eval::build_column_scope(in.columns);
  QueryResult out;
  out.names = projection_names(in.columns, s.columns);
  // Values are compared under each item's collation, so two texts that differ in bytes can be
  // duplicates; the row met first is the one returned.
  DistinctSet seen = distinct_set_new(key_collations(s.columns, scope), std::min(rows.size(), kDistinctPresize));
  Row current;
  current.reserve(s.columns.size());
  // Built once with an empty row and pointed at each input row in turn, which spares rebuilding
  // the context. The rows must stay in place while it refers to them.
  eval::RowContext rc = eval::row_context(scope, {}, in.params, in.cancel);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kPipelinePoll == 0) VIDU_TRY(sql::poll_token(in.cancel));
    rc.row = rows[i];
    current.clear();
    for (const sql::SelectItem& item : s.columns)
      current.push_back(VIDU_TRY(eval::eval_expr(**item.expr, eval::EvalContext{rc, in.slots})));
    // A copy goes to the output because `current` is cleared and refilled for the next row.
    if (distinct_set_insert(seen, current)) out.rows.push_back(current);
  }
  VIDU_TRY(sql::poll_token(in.cancel));
  // The cut must follow the removal of duplicates: over 1, 1, 2, 3 with LIMIT 2 OFFSET 1 the
  // answer is 2, 3, whereas cutting first would give 1, 2.
  VIDU_TRY(apply_offset_limit(out.rows, s, in.params, in.offset_applied));
  VIDU_TRY(sql::poll_token(in.cancel));
  return out;
}

// Handles DISTINCT with ORDER BY or star items: project everything, drop duplicates, sort the
// survivors, then cut.
Result<QueryResult, sql::SqlError> distinct_path(std::vector<Row> rows, const PipelineInput& in) {
  const sql::SelectStmt& s = *in.stmt;
  if (streams_distinct(s)) return streamed_distinct_path(std::move(rows), in);
  const eval::ColumnScope scope = eval::build_column_scope(in.columns);
  const std::vector<sql::ColumnDef> output = build_select_output_columns(s.columns, in.columns);
  std::vector<Row> keys;
  // `keys` stays empty without ORDER BY, and the steps below use that to skip it. Otherwise it
  // runs parallel to the projected rows.
  if (!s.order_by.empty()) keys = VIDU_TRY(eval_order_keys(rows, s.order_by, in.columns, in.params, in.cancel, in.slots));
  QueryResult projected = VIDU_TRY(project(rows, in));
  if (!s.order_by.empty()) VIDU_TRY(resolve_output_order_keys(keys, projected.rows, s.order_by, output, in.cancel));
  VIDU_TRY(sql::poll_token(in.cancel));
  DistinctSet seen =
      distinct_set_new(key_collations(s.columns, scope), std::min(projected.rows.size(), kDistinctPresize));
  std::size_t out = 0;
  for (std::size_t i = 0; i < projected.rows.size(); ++i) {
    if (i % kPipelinePoll == 0) VIDU_TRY(sql::poll_token(in.cancel));
    // The first of several equal rows survives together with its own sort key: if (1) appears with
    // key 5 and later with key 3, it is sorted by 5.
    if (!distinct_set_insert(seen, projected.rows[i])) continue;
    if (out != i) {
      projected.rows[out] = std::move(projected.rows[i]);
      // Rows and keys are compacted in step; moving one without the other would sort rows by keys
      // of their neighbours.
      if (!keys.empty()) keys[out] = std::move(keys[i]);
    }
    ++out;
  }
  projected.rows.resize(out);
  if (!keys.empty()) keys.resize(out);
  VIDU_TRY(sql::poll_token(in.cancel));
  if (!s.order_by.empty()) {
    const std::vector<sql::Collation> collations = VIDU_TRY(order_key_collations(s.order_by, in.columns, output));
    VIDU_TRY(sort::sort_rows_by_keys(projected.rows, keys, s.order_by, collations, in.cancel));
  }
  VIDU_TRY(apply_offset_limit(projected.rows, s, in.params, in.offset_applied));
  VIDU_TRY(sql::poll_token(in.cancel));
  return projected;
}

// Copies what the grouping and window stages take. The flags for finished stages have no
// counterpart set here, so the WHERE clause must have been applied before this input is used.
BlockInput block_input(const PipelineInput& in) {
  BlockInput b;
  b.columns = in.columns;
  b.stmt = in.stmt;
  b.width = in.width;
  b.token = in.cancel;
  b.slots = in.slots;
  b.params = in.params;
  return b;
}

// Window evaluation (after the grouping stage when aggregates, GROUP BY or
// HAVING are present), which reruns the pipeline over the extended rows.
Result<QueryResult, sql::SqlError> window_path(std::vector<Row> rows, const PipelineInput& in) {
  // Captures `in` by reference, so it may be called only while window_path is running. The
  // statement it receives must have no window function left in its select items, or the pipeline
  // would come straight back here.
  const PipelineRerun rerun = [&in](std::vector<Row> extended, const sql::SelectStmt& stmt,
                                    std::size_t width) -> Result<QueryResult, sql::SqlError> {
    PipelineInput next = in;
    next.stmt = &stmt;
    // The prepared projection belongs to the original select list and does not fit the replacement
    // statement.
    next.projection = nullptr;
    next.width = width;
    // The filter ran before the windows were computed; running it again over the extended rows
    // would be repeated work at best.
    next.where_applied = true;
    return run_select_pipeline(std::move(extended), next);
  };
  return run_window_path(std::move(rows), block_input(in), rerun);
}

// Keeps the scan's `filter_applied` next to the rows, since the pipeline needs it to know whether
// the WHERE clause is still to be run.
Result<TableRows, sql::SqlError> to_table_rows(Result<ScanOutput, sql::SqlError> scanned) {
  if (!scanned.ok()) return Err{std::move(scanned).error()};
  ScanOutput out = std::move(scanned).value();
  return TableRows{std::move(out.rows), out.filter_applied};
}

// The caller's decode plans of a statement, kept alive with the pointers
// the scan reads.
struct ScanPlans {
  std::optional<plan::QueryDecodePlans> plans;
  // Filled when the plans have no `needed` part, so that the scan has a decoder for whole rows.
  std::optional<plan::RowDecoder> full;
  // Holds pointers into `plans` and `full` above. The object must therefore stay in place,
  // uncopied and unmoved, from plan_scan until the scan returns.
  ScanFilterPlan view;
  // False makes the callers pass a null plan to the scan.
  bool present = false;
};
}  // namespace

// Marks the outer columns a subquery might read. It errs towards marking too many: qualifiers are
// ignored, so x.a marks the outer `a` even if x is the subquery's own table, which costs some
// decoding but loses no value. Names unknown to the scope are skipped as the subquery's own. False
// means the marks cannot be used.
bool mark_subquery_outer_columns(const sql::SelectStmt& sub, const eval::ColumnScope& scope, std::span<bool> marked) {
  bool ok = true;
  // Every position the name stands for in the layout, whole or after its
  // last dot.
  const auto mark_name = [&](const std::string& name) {
    // Both lookups are needed: in a layout of t.a and t.b, the name `a` is found by its bare part,
    // while a column whose whole name matches is found by the first lookup.
    for (const eval::ColumnScope::NameEntry* e : {scope.find_full(name), scope.find_bare(name)}) {
      if (!e) continue;
      if (e->ambiguous) ok = false;
      else marked[e->position] = true;
    }
  };
  const sql::ExprVisitor visit = [&](const sql::Expr& x) {
    if (!ok) return;
    if (const auto* c = x.as<sql::ex::Column>()) mark_name(c->name);
    else if (const auto* q = x.as<sql::ex::QualifiedColumn>()) mark_name(q->column);
    else if (x.is<sql::ex::InputRef>()) ok = false;
  };
  // Nested subqueries are entered as well, because they can also read the outermost row.
  sql::walk_select_exprs(sub, [&](const sql::Expr& x) { sql::walk_expr(x, visit, /*enter_queries=*/true); });
  return ok;
}

// Sets a mark for each column the expression reads and returns false when some reference cannot be
// pinned to a column. Marks made before the failure remain, so after false the caller must discard
// them and treat every column as read.
bool mark_block_columns(const sql::Expr& e, const eval::ColumnScope& scope, std::span<bool> marked,
                        SubqueryColumns subqueries) {
  // The visitor captures one pointer, so the walk's std::function keeps it
  // in place instead of allocating.
  struct State {
    const eval::ColumnScope& scope;
    std::span<bool> marked;
    bool outer_names;
    bool ok = true;
  } st{scope, marked, subqueries == SubqueryColumns::OuterNames};
  State* const state = &st;
  sql::walk_expr(
      e,
      [state](const sql::Expr& x) {
        State& s = *state;
        // After the first failure the remaining visits do nothing.
        if (!s.ok) return;
        if (s.outer_names) {
          const sql::SelectStmt* sub = nullptr;
          if (const auto* in = x.as<sql::ex::InSubquery>()) sub = in->subquery.get();
          else if (const auto* ex = x.as<sql::ex::Exists>()) sub = ex->subquery.get();
          else if (const auto* sq = x.as<sql::ex::ScalarSubquery>()) sub = sq->subquery.get();
          else if (const auto* qa = x.as<sql::ex::Quantified>(); qa && qa->right.is_subquery())
            sub = std::get<sql::Box<sql::SelectStmt>>(qa->right.node).get();
          if (sub) {
            // The walk itself does not enter query bodies, so the body is marked here. The return
            // ends this node's visit alone; operands outside the body, such as the left side of
            // IN, are visited as ordinary expressions.
            s.ok = mark_subquery_outer_columns(*sub, s.scope, s.marked);
            return;
          }
        }
        if (const auto* c = x.as<sql::ex::Column>()) {
          auto p = eval::resolve_column(s.scope, c->name);
          if (p.ok()) s.marked[*p] = true;
          else s.ok = false;
        } else if (const auto* q = x.as<sql::ex::QualifiedColumn>()) {
          // The qualifiers excluded, new and old are refused in any letter case, even when the
          // column resolves.
          auto p = eval::resolve_qualified_column(s.scope, q->table, q->column);
          if (p.ok() && !sql::ascii_iequals(q->table, "excluded") && !sql::ascii_iequals(q->table, "new") &&
              !sql::ascii_iequals(q->table, "old"))
            s.marked[*p] = true;
          else
            s.ok = false;
        } else if (x.is<sql::ex::InputRef>() || x.is<sql::ex::InSubquery>() || x.is<sql::ex::Exists>() ||
                   x.is<sql::ex::ScalarSubquery>()) {
          // Subquery nodes get this far when subqueries are refused, as the other mode has
          // returned above. An InputRef fails in both modes.
          s.ok = false;
        } else if (const auto* qa = x.as<sql::ex::Quantified>(); qa && qa->right.is_subquery()) {
          s.ok = false;
        }
      },
      /*enter_queries=*/false);
  return st.ok;
}

namespace {

// Lists the marked positions in ascending order: flags 1, 0, 1 give 0, 2. `count` merely sizes the
// buffer. Positions must fit in 16 bits.
std::vector<std::uint16_t> marked_positions(std::span<const bool> marked, std::size_t count) {
  std::vector<std::uint16_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < marked.size(); ++i)
    if (marked[i]) out.push_back(static_cast<std::uint16_t>(i));
  return out;
}

}  // namespace

// Null entries stand for absent clauses and are skipped. An empty list means no column is read, as
// with constants alone, while no value means the columns could not be determined and all must be
// assumed read.
std::optional<std::vector<std::uint16_t>> block_columns_read(std::span<const sql::Expr* const> exprs,
                                                             const eval::ColumnScope& scope,
                                                             std::size_t column_count) {
  ColumnMarks marked(column_count);
  for (const sql::Expr* e : exprs)
    if (e && !mark_block_columns(*e, scope, marked.flags())) return std::nullopt;
  return marked_positions(marked.flags(), marked.count());
}

namespace {

// Decode plans for a block that reads only some of its table's columns, on
// a table that needs no special decoding: the scan then decodes those
// columns alone (the WHERE columns first) and leaves the others NULL, which
// nothing later in the block reads. None when the block reads every column
// or its references cannot all be resolved here.
Result<std::optional<plan::QueryDecodePlans>, sql::SqlError> plan_block_columns(
    const sql::TableSchema& table, const sql::SelectStmt& stmt, const CancelToken* cancel,
    std::shared_ptr<const eval::ColumnScope> scope, SubqueryColumns subqueries) {
  using Out = std::optional<plan::QueryDecodePlans>;
  // The scope covers one table, so a block with joins is left out. A star item reads every column,
  // which leaves nothing to save.
  if (stmt.columns.empty() || !stmt.joins.empty()) return Out();
  for (const sql::SelectItem& item : stmt.columns)
    if (item.kind != sql::SelectItem::Kind::Expr) return Out();
  if (!scope) scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
  // WHERE columns are marked apart from the rest, so that the scan can decode them first and spare
  // the other columns of rows that fail the filter.
  ColumnMarks marks(table.columns.size());
  ColumnMarks filter_marks(table.columns.size());
  const std::span<bool> marked = marks.flags();
  const std::span<bool> filter_marked = filter_marks.flags();
  bool ok = true;
  const auto mark = [&](const sql::Expr& e, std::span<bool> into) {
    // `ok` is tested first, so marking stops at the first expression that cannot be resolved.
    ok = ok && mark_block_columns(e, *scope, into, subqueries);
  };
  for (const sql::SelectItem& item : stmt.columns) mark(**item.expr, marked);
  for (const sql::Expr& g : stmt.group_by) mark(g, marked);
  if (stmt.having) mark(**stmt.having, marked);
  // Items that refer to the output are covered already: the select items they stand for were
  // marked above.
  for (const sql::OrderByItem& o : stmt.order_by)
    if (!o.output_ordinal && !o.output_name) mark(*o.expr, marked);
  if (stmt.where_clause) mark(**stmt.where_clause, filter_marked);
  if (!ok) return Out();
  // `needed` must include the filter's columns. For SELECT a WHERE b = 1 over columns a, b, c this
  // yields needed a, b (two of three), filter b and rest a.
  for (std::size_t i = 0; i < marked.size(); ++i) marked[i] = marked[i] || filter_marked[i];
  const std::size_t read = marks.count();
  if (read == table.columns.size()) return Out();
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  plan::QueryDecodePlans plans;
  plans.needed = plan::build_decode_plan(table, marked_positions(marked, read), scope);
  if (stmt.where_clause) {
    plans.filter = plan::build_decode_plan(table, marked_positions(filter_marked, filter_marks.count()), scope);
    // Taking the filter's columns out keeps them from being decoded a second time for rows that
    // pass.
    plans.rest = plan::decode_plan_remove_columns(*plans.needed, plans.filter->needed);
    // This changes the filter plan, so it comes after `rest` has been derived from it.
    plan::drop_unneeded_key_slots(*plans.filter, table);
  }
  return Out(std::move(plans));
}

// The plans of the statement's scan; `scope`, when given, is the table's
// column scope for the plans built here and goes to the scan in the view
// (alone, for whole rows, when no plan is made).
// Under OuterNames a table that needs special decoding gets no plans (its
// own planning does not look into subqueries).
Result<void, sql::SqlError> plan_scan(ScanPlans& out, const sql::TableSchema& table, const sql::SelectStmt& stmt,
                                      const CancelToken* cancel,
                                      std::shared_ptr<const eval::ColumnScope> scope = nullptr,
                                      SubqueryColumns subqueries = SubqueryColumns::Refuse) {
  // Stored before `scope` is moved from below; the full decoder and the scan read it from the
  // view.
  out.view.scope = scope;
  if (subqueries == SubqueryColumns::Refuse) out.plans = VIDU_TRY(plan::plan_query_decoding(table, stmt, cancel));
  else if (plan::needs_special_decoding(table)) return {};
  // The narrower block plan is tried when the general planning made none, or was skipped because
  // subqueries are to be looked into.
  if (!out.plans) out.plans = VIDU_TRY(plan_block_columns(table, stmt, cancel, std::move(scope), subqueries));
  if (!out.plans) {
    // Without plans the view is still worth passing on if it carries a scope.
    out.present = out.view.scope != nullptr;
    return {};
  }
  if (!out.plans->needed) out.full = plan::build_full_decoder(table, out.view.scope);
  out.view.main = out.plans->needed ? &*out.plans->needed : &*out.full;
  out.view.filter = out.plans->filter ? &*out.plans->filter : nullptr;
  out.view.rest = out.plans->rest ? &*out.plans->rest : nullptr;
  out.present = true;
  return {};
}

// Plans the decoding of the statement's columns and runs `scan` with the
// WHERE clause and the plans.
template <class Scan>
Result<TableRows, sql::SqlError> scan_with_plans(RunView view, const sql::TableSchema& table,
                                                 const sql::SelectStmt& stmt,
                                                 std::shared_ptr<const eval::ColumnScope> scope, Scan&& scan) {
  // Held in a local so that the raw pointer given to the planner stays valid for the call.
  const CancelTokenRef token = view.cancel();
  ScanPlans plans;
  VIDU_TRY(plan_scan(plans, table, stmt, token.get(), std::move(scope)));
  const sql::Expr* where = stmt.where_clause ? &**stmt.where_clause : nullptr;
  // The view points into `plans` on this stack frame, so the scan must be done with it when it
  // returns.
  return to_table_rows(scan(where, plans.present ? &plans.view : nullptr));
}

}  // namespace

// For callers that bring their own scan. The callback gets null when there is nothing to plan, and
// must not keep the pointer after returning.
Result<ScanOutput, sql::SqlError> scan_with_block_plans(const sql::TableSchema& table, const sql::SelectStmt& stmt,
                                                        const CancelToken* cancel, const PlannedScan& scan) {
  ScanPlans plans;
  VIDU_TRY(plan_scan(plans, table, stmt, cancel));
  return scan(plans.present ? &plans.view : nullptr);
}

// Differs from scan_with_block_plans in looking into subqueries for the outer columns they may
// read, so a block with correlated subqueries can still decode fewer columns.
Result<ScanOutput, sql::SqlError> scan_with_correlated_plans(const sql::TableSchema& table,
                                                             const sql::SelectStmt& stmt, const CancelToken* cancel,
                                                             const PlannedScan& scan) {
  ScanPlans plans;
  VIDU_TRY(plan_scan(plans, table, stmt, cancel, nullptr, SubqueryColumns::OuterNames));
  return scan(plans.present ? &plans.view : nullptr);
}


// Evaluates the clause whole, and only if that fails inside a subquery retries it one conjunct at
// a time. A row that an earlier conjunct rejects is dropped without the error: in a = 1 AND a
// failing subquery test, a NULL `a` leaves AND undecided and so reaches the subquery, yet the
// first conjunct alone already rejects the row.
Result<bool, sql::SqlError> where_keeps(const sql::Expr& where, const eval::EvalContext& ctx) {
  auto v = eval::eval_expr(where, ctx);
  if (v) return filter_passes(*v);
  if (!v.error().from_subquery()) return Err{std::move(v).error()};
  for (const sql::Expr* c : plan::split_conjuncts(where)) {
    // x BETWEEN lo AND hi is split further, so a NULL x or lo rejects the row before a failing
    // `hi` is touched. The negated form cannot be settled this way: 5 NOT BETWEEN NULL AND 3 is
    // true.
    if (const auto* b = c->as<sql::ex::Between>(); b && !b->negated) {
      // Its first half, x >= lo, is NULL when either side is; the evaluator
      // answers FALSE from that half alone already.
      auto x = eval::eval_expr(*b->expr, ctx);
      if (!x) break;
      if (x->is_null()) return false;
      auto low = eval::eval_expr(*b->low, ctx);
      if (!low) break;
      if (low->is_null()) return false;
    }
    auto part = eval::eval_expr(*c, ctx);
    if (!part) break;
    if (!filter_passes(*part)) return false;
  }
  // Reached when a conjunct fails again, or when all of them pass on their own; either way the
  // error of the whole clause is reported.
  return Err{std::move(v).error()};
}

// The order of the tests below matters, since a block can match several: the first match gets the
// whole statement and must deal with its remaining clauses.
Result<QueryResult, sql::SqlError> run_select_pipeline(std::vector<Row> rows, const PipelineInput& in) {
  const sql::SelectStmt& s = *in.stmt;
  VIDU_TRY(sql::poll_token(in.cancel));
  // Checked before any row is filtered, so an ordinal out of range fails even on empty input. The
  // limit is the column count after stars are expanded: SELECT * over three columns allows 1 to 3.
  if (std::any_of(s.order_by.begin(), s.order_by.end(), [](const sql::OrderByItem& o) { return o.output_ordinal; }))
    VIDU_TRY(sort::check_output_ordinals(s.order_by, build_select_output_columns(s.columns, in.columns).size()));
  if (s.where_clause && !in.where_applied) VIDU_TRY(apply_where(rows, in));
  VIDU_TRY(sql::poll_token(in.cancel));
  // Windows go before aggregation because window_path covers the grouping stage too; sending such
  // a block to execute_aggregate first would bypass the window step.
  if (any_item(s, has_window)) return window_path(std::move(rows), in);
  // Aggregation goes before DISTINCT, because duplicates have to be removed from the grouped rows,
  // not from the rows that feed the groups.
  if (needs_aggregation(s)) return execute_aggregate(std::move(rows), block_input(in));
  if (s.distinct) return distinct_path(std::move(rows), in);
  if (refers_output(s)) return output_ordered_path(std::move(rows), in);
  if (!s.order_by.empty()) return input_ordered_path(std::move(rows), in);
  return unordered_path(std::move(rows), in);
}

// Runs the pipeline over rows laid out as the table's columns. The three flags must state
// truthfully what the scan has done: a wrong `where_applied` lets unfiltered rows through, and a
// missing `offset_applied` skips rows twice. `scope` is borrowed and may be null.
Result<QueryResult, sql::SqlError> run_table_rows(std::vector<Row> rows, bool where_applied,
                                                  const sql::TableSchema& table, const sql::SelectStmt& s,
                                                  std::span<const sql::Value> params,
                                                  const CancelToken* cancel, bool offset_applied,
                                                  bool order_applied, const eval::ColumnScope* scope) {
  PipelineInput in;
  in.params = params;
  in.columns = table.columns;
  in.scope = scope;
  in.stmt = &s;
  in.width = table.columns.size();
  in.cancel = cancel;
  in.where_applied = where_applied;
  in.offset_applied = offset_applied;
  in.order_applied = order_applied;
  return run_select_pipeline(std::move(rows), in);
}

// Scans the block's table with narrowed decoding. `bound` and `skip` go to the scan unchanged. The
// returned `filter_applied` is what run_table_rows needs as `where_applied`.
Result<TableRows, sql::SqlError> scan_select_table(RunView view, const sql::TableSchema& table,
                                                   const sql::SelectStmt& stmt,
                                                   std::optional<std::uint64_t> bound, std::uint64_t skip,
                                                   const plan::AccessPath* where_path,
                                                   std::shared_ptr<const eval::ColumnScope> scope) {
  return scan_with_plans(
      view, table, stmt, std::move(scope), [&](const sql::Expr* where, const ScanFilterPlan* plans) {
        // A path the caller has already chosen is reused; otherwise one is planned here from the
        // same WHERE clause and parameters that the scan gets.
        return scan_index_keys(view, table, where, view.params, bound,
                               where_path
                                   ? *where_path
                                   : plan::plan_access_path(table, where, true, view.params,
                                                            select_path_options(stmt, table)),
                               plans, skip);
      });
}

}  // namespace viduvurar::exec
