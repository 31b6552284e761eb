/*
 * Prepares grouped rows for window evaluation by moving aggregate calls out of expressions and
 * storing their values behind the input columns. Hoisting comes first and fixes each call's column
 * number; group_rows_for_window then groups the rows, drops groups that fail HAVING, and appends
 * the values in the same order. Both steps must use the same width and the same hoisted list, or
 * the references would read the wrong columns.
 */
#include "sql/exec/aggregate/window_grouping.hpp"

#include "sql/exec/aggregate/execute_aggregate.hpp"
#include "sql/exec/aggregate/select_items.hpp"
#include "sql/exec/output_columns.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::exec {

namespace ex = sql::ex;
using sql::Expr;

void hoist_aggregate_calls(Expr& e, std::vector<Expr>& hoisted, std::size_t width, const eval::ColumnScope& scope) {
  const auto* f = e.as<ex::Function>();
  if (e.is<ex::CountStar>() || (f && sql::is_aggregate_call(f->name, f->args.size()))) {
    // The collation has to be read while the call is still in e, before it is moved away.
    const Collation c = key_collation_of(e, scope);
    // The list is shared by all expressions of a statement, so numbering carries on: with width 3
    // and one call already hoisted, the next reads column 4.
    const std::uint64_t index = width + hoisted.size();
    hoisted.push_back(std::move(e));
    e = Expr{ex::InputRef{index, c}};
    // Returning here leaves the call's own arguments unwalked.
    return;
  }
  sql::for_each_expr_child(e, sql::kChildOperand | sql::kChildWindowArg | sql::kChildWindowSpec,
                           [&](Expr& x) { hoist_aggregate_calls(x, hoisted, width, scope); });
}

Result<std::vector<InputRow>, SqlError> group_rows_for_window(std::vector<InputRow> rows, const BlockInput& input,
                                                              const sql::SelectStmt& hoisted_stmt,
                                                              std::span<const Expr> hoisted) {
  const sql::SelectStmt& written = *input.stmt;
  for (const sql::SelectItem& item : hoisted_stmt.columns)
    if (item.kind != sql::SelectItem::Kind::Expr) return Err{SqlError::unsupported("SELECT * with GROUP BY")};
  if (input.token && input.token->is_cancelled()) return Err{SqlError::interrupted()};

  const eval::ColumnScope scope = eval::build_column_scope(input.columns);
  const AggregateEnv env = aggregate_env(input, scope);
  const std::vector<const Expr*> keys =
      VIDU_TRY(resolve_group_by(hoisted_stmt.group_by, hoisted_stmt.columns, scope));
  // Checked after resolution because a position or alias can bring in a window call: GROUP BY 1
  // takes the whole first SELECT item.
  for (const Expr* k : keys)
    if (plan::expr_contains_window_function(*k)) return Err{SqlError::unsupported("window functions in GROUP BY")};
  // The groups point into the rows parameter, so it must stay unchanged until the loop below is
  // done.
  const Grouping groups = VIDU_TRY(accumulate_groups(rows, keys, env));

  // HAVING and its retry over the plain items of the list as written.
  std::optional<GroupExpr> having;
  std::vector<sql::SelectItem> plain;
  std::vector<GroupExpr> plain_exprs;
  eval::ColumnScope plain_scope;
  if (written.having) {
    having = substitute_aggregates(**written.having);
    // Taken from the statement as written, since eval_group_expr computes the aggregates itself
    // and has no hoisted columns to read.
    plain = plain_select_items(written.columns);
    for (const sql::SelectItem& item : plain) plain_exprs.push_back(substitute_aggregates(**item.expr));
    plain_scope = eval::build_column_scope(build_select_output_columns(plain, input.columns));
  }

  std::vector<InputRow> out;
  out.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    VIDU_TRY(poll_at(g, input.token));
    const GroupRows group = groups.group(g);
    if (having) {
      // Passed as a callable so that the SELECT items are evaluated only if the retry needs them.
      auto output_row = [&]() -> Result<InputRow, SqlError> {
        InputRow row;
        row.reserve(plain_exprs.size());
        for (const GroupExpr& e : plain_exprs) row.push_back(VIDU_TRY(eval_group_expr(e, group, env, input.width)));
        return row;
      };
      // Tested before the hoisted calls are computed, so a dropped group neither costs that work
      // nor raises its errors.
      if (!VIDU_TRY(having_holds(*having, **written.having, group, output_row, plain_scope, env, input.width)))
        continue;
    }
    // The first row is copied, not moved, because the group still needs it for the calls below.
    InputRow row = group.empty() ? filled_row(Value::null(), input.width) : *group.front();
    row.reserve(row.size() + hoisted.size());
    // Call k lands in column width + k, the number its InputRef was given.
    for (const Expr& call : hoisted) row.push_back(VIDU_TRY(compute_group_call(call, group, env)));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace viduvurar::exec
