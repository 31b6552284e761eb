/*
 * Replaces the window calls of a SELECT list by references to extra columns, computes those
 * columns and lets the caller's pipeline finish the block. Control enters at run_window_path,
 * which turns aggregate calls into columns and groups the rows when the block needs it, then goes
 * on to eval_window_functions. Both stages share one numbering: hoisted aggregates start at the
 * input width and window results follow them, so the rows must be widened in the order in which
 * the references were handed out.
 */
#include "sql/exec/window/eval_window.hpp"

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/aggregate/select_items.hpp"
#include "sql/exec/aggregate/window_grouping.hpp"
#include "sql/exec/window/frame_resolve.hpp"
#include "sql/exec/window/window_column.hpp"
#include "sql/interruptible_sort.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::exec {

namespace ex = sql::ex;
using sql::Expr;
using sql::SelectItem;

namespace {

// Two passes, so that an explicit collation on a later argument wins over one the scope resolves
// for an earlier argument.
Collation call_collation(const ex::WindowFunction& call, const eval::ColumnScope& scope) {
  for (const Expr& a : call.args)
    if (const auto c = eval::expr_collation(a)) return *c;
  for (const Expr& a : call.args)
    if (const auto c = eval::resolve_expr_collation(a, scope)) return *c;
  return Collation::Binary;
}

void extract(Expr& e, std::size_t width, std::vector<ex::WindowFunction>& calls, const eval::ColumnScope& scope) {
  if (auto* w = e.as<ex::WindowFunction>()) {
    // The collation is read before the call is moved away, and the move comes before the
    // assignment because w points into e, which the assignment overwrites. With width 3 and two
    // calls already collected, this one becomes InputRef 5. The return leaves the call's own
    // arguments unwalked.
    const Collation c = call_collation(*w, scope);
    const std::uint64_t index = width + calls.size();
    calls.push_back(std::move(*w));
    e = Expr{ex::InputRef{index, c}};
    return;
  }
  // Window calls are looked for in operands only (not in an aggregate's
  // FILTER); a nested query's own window calls belong to it.
  sql::for_each_expr_child(e, sql::kChildOperand, [&](Expr& x) { extract(x, width, calls, scope); });
}

// The statement of the second run: rewritten items, no WHERE, GROUP BY or HAVING.
sql::SelectStmt second_run_statement(const sql::SelectStmt& stmt, std::vector<SelectItem> items) {
  sql::SelectStmt out;
  out.columns = std::move(items);
  sql::copy_from_source(stmt, out);
  out.joins = stmt.joins;
  out.distinct = stmt.distinct;
  out.order_by = stmt.order_by;
  out.limit = stmt.limit;
  out.offset = stmt.offset;
  return out;
}

}  // namespace

Expr extract_window_calls(const Expr& e, std::size_t width, std::vector<ex::WindowFunction>& calls,
                          const eval::ColumnScope& scope) {
  Expr out = e;
  extract(out, width, calls, scope);
  return out;
}

std::optional<std::string> output_column_name(const std::optional<std::string>& alias, const Expr& written,
                                              const Expr& rewritten) {
  if (alias) return alias;
  // Comparing the SQL text tells whether the rewrite touched the item. A touched item takes its
  // old text as its name, so that the column is not named after the InputRef put into it.
  std::string before = sql::expr_to_sql(written);
  if (before != sql::expr_to_sql(rewritten)) return before;
  return std::nullopt;
}

Result<Projection, SqlError> eval_window_functions(std::vector<InputRow> rows, const BlockInput& input,
                                                   const PipelineRerun& rerun) {
  const sql::SelectStmt& stmt = *input.stmt;
  const CancelToken* token = input.token;
  VIDU_TRY(sql::poll_token(token));
  const eval::ColumnScope scope = eval::build_column_scope(input.columns);

  // 1. The SELECT items rewritten, the calls collected.
  std::vector<ex::WindowFunction> calls;
  std::vector<SelectItem> items;
  items.reserve(stmt.columns.size());
  for (const SelectItem& item : stmt.columns) {
    if (item.kind != SelectItem::Kind::Expr) {
      items.push_back(item);
      continue;
    }
    Expr rewritten = extract_window_calls(**item.expr, input.width, calls, scope);
    std::optional<std::string> alias = output_column_name(item.alias, **item.expr, rewritten);
    items.push_back(SelectItem::of(std::move(rewritten), std::move(alias)));
  }
  if (calls.empty()) return rerun(std::move(rows), stmt, input.width);

  // 2. Validation of every call before anything is evaluated.
  std::vector<ValidatedWindowCall> valid;
  valid.reserve(calls.size());
  for (const ex::WindowFunction& call : calls) {
    VIDU_TRY(sql::poll_token(token));
    valid.push_back(VIDU_TRY(validate_window_call(call.name, call.args.size(), *call.spec, input.params, token)));
  }
  // Tested only after validation, so a wrong call is an error even over no rows. The names come
  // from the statement's own items, not from the rewritten ones.
  if (rows.empty()) return Projection{projection_names(input.columns, stmt.columns), {}};

  // 3. Argument matrices, evaluated once per row and call.
  eval::RowContext ctx = eval::statement_row_context(input.row_template, scope, input.params, token);
  std::vector<ValueMatrix> args(calls.size());
  for (std::size_t c = 0; c < calls.size(); ++c) {
    VIDU_TRY(window_poll(c, token));
    const std::vector<Expr>& exprs = calls[c].args;
    VIDU_TRY(args[c].reset(rows.size(), exprs.size()));
    std::vector<std::optional<std::size_t>> direct;
    for (const Expr& a : exprs) direct.push_back(direct_column(a, scope, input.slots));
    for (std::size_t r = 0; r < rows.size(); ++r) {
      VIDU_TRY(window_poll(r, token));
      const InputRow& row = rows[r];
      ctx.row = row;
      const std::span<Value> out = args[c].row(r);
      // A plain column is read straight from the row; the evaluator takes the other expressions
      // and also a column position beyond the row's end.
      for (std::size_t a = 0; a < exprs.size(); ++a)
        out[a] = direct[a] && *direct[a] < row.size()
                     ? row[*direct[a]]
                     : VIDU_TRY(eval::eval_expr(exprs[a], eval::EvalContext{ctx, input.slots}));
    }
  }
  ValueMatrix results;
  VIDU_TRY(results.reset(rows.size(), calls.size()));

  // 4. Each call over its sort group, partition by partition.
  std::vector<const sql::WindowSpec*> specs;
  specs.reserve(calls.size());
  for (const ex::WindowFunction& call : calls) specs.push_back(call.spec.get());
  WindowGrouping grouping = VIDU_TRY(group_window_calls(specs, scope, token));
  for (std::size_t c = 0; c < calls.size(); ++c) {
    // The group is prepared before the column is computed and released only afterwards, because
    // the call input holds a pointer to it.
    const WindowSortGroup* group =
        VIDU_TRY(prepare_sort_group(grouping, c, *specs[c], rows, scope, ctx, input.slots));
    const Collation minmax =
        calls[c].args.empty() ? Collation::Binary : key_collation_of(calls[c].args.front(), scope);
    const WindowCallInput call{valid[c].upper_name, calls[c].args.size(), valid[c].frame, &args[c], group, minmax,
                               token};
    VIDU_TRY(compute_window_column(call, ResultColumn{&results, c}));
    release_sort_group(grouping, c);
  }
  args.clear();

  // 5. The results appended, and the second run.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    VIDU_TRY(window_poll(r, token));
    const std::span<Value> values = results.row(r);
    // Cell k of the result row lands at input.width + k, the number extract gave call k, provided
    // the row came in exactly input.width values wide. With width 3 and two calls the cells land
    // at 3 and 4.
    rows[r].reserve(rows[r].size() + values.size());
    for (Value& v : values) rows[r].push_back(std::move(v));
  }
  const sql::SelectStmt next = second_run_statement(stmt, std::move(items));
  return rerun(std::move(rows), next, input.width + calls.size());
}

Result<Projection, SqlError> run_window_path(std::vector<InputRow> rows, const BlockInput& input,
                                             const PipelineRerun& rerun) {
  const sql::SelectStmt& stmt = *input.stmt;
  const eval::ColumnScope scope = eval::build_column_scope(input.columns);
  sql::SelectStmt hoisted_stmt = stmt;
  std::vector<Expr> hoisted;
  for (SelectItem& item : hoisted_stmt.columns) {
    if (item.kind != SelectItem::Kind::Expr) continue;
    const std::size_t before = hoisted.size();
    // Copied before the hoist, which rewrites the item in place, so that the column can still be
    // named after the text as written.
    Expr written = **item.expr;
    hoist_aggregate_calls(**item.expr, hoisted, input.width, scope);
    if (hoisted.size() != before) item.alias = output_column_name(item.alias, written, **item.expr);
  }
  for (sql::OrderByItem& item : hoisted_stmt.order_by) hoist_aggregate_calls(*item.expr, hoisted, input.width, scope);
  // GROUP BY or HAVING alone also needs the grouping stage. Otherwise nothing was rewritten and
  // the original input goes on.
  if (hoisted.empty() && stmt.group_by.empty() && !stmt.having) return eval_window_functions(std::move(rows), input, rerun);

  std::vector<InputRow> grouped = VIDU_TRY(group_rows_for_window(std::move(rows), input, hoisted_stmt, hoisted));
  // Cleared because the grouping stage has had them: when no window call is found,
  // eval_window_functions hands this very statement to rerun, and a GROUP BY left in it would
  // apply to rows already grouped.
  hoisted_stmt.where_clause.reset();
  hoisted_stmt.group_by.clear();
  hoisted_stmt.having.reset();
  BlockInput next = input;
  // next points at the local hoisted_stmt, which lives until the call below has returned. With
  // input width 3 and two hoisted calls the new width is 5, so the first window result gets number
  // 5.
  next.stmt = &hoisted_stmt;
  next.width = input.width + hoisted.size();
  return eval_window_functions(std::move(grouped), next, rerun);
}

}  // namespace viduvurar::exec
