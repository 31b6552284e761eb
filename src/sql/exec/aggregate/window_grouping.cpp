#include "sql/exec/aggregate/window_grouping.hpp"

#include "sql/exec/aggregate/execute_aggregate.hpp"
#include "sql/exec/aggregate/select_items.hpp"
#include "sql/exec/output_columns.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/translate/classify.hpp"

namespace viduvurar::exec {

namespace ex = sql::ex;
using sql::Expr;

void hoist_aggregate_calls(Expr& e, std::vector<Expr>& hoisted, std::size_t width, const eval::ColumnScope& scope) {
  const auto* f = e.as<ex::Function>();
  if (e.is<ex::CountStar>() || (f && sql::is_aggregate_call(f->name, f->args.size()))) {
    const Collation c = key_collation_of(e, scope);
    const std::uint64_t index = width + hoisted.size();
    hoisted.push_back(std::move(e));
    e = Expr{ex::InputRef{index, c}};
    return;
  }
  auto one = [&](Expr& x) { hoist_aggregate_calls(x, hoisted, width, scope); };
  auto each = [&](std::vector<Expr>& list) {
    for (Expr& x : list) one(x);
  };
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, ex::BinaryOp> || std::is_same_v<N, ex::IsDistinctFrom>) {
          one(*n.left);
          one(*n.right);
        } else if constexpr (std::is_same_v<N, ex::UnaryOp> || std::is_same_v<N, ex::IsNull> ||
                             std::is_same_v<N, ex::IsNotNull> || std::is_same_v<N, ex::Cast> ||
                             std::is_same_v<N, ex::Collate> || std::is_same_v<N, ex::InSubquery> ||
                             std::is_same_v<N, ex::InSet>) {
          one(*n.expr);
        } else if constexpr (std::is_same_v<N, ex::Function> || std::is_same_v<N, ex::Coalesce>) {
          each(n.args);
        } else if constexpr (std::is_same_v<N, ex::InList>) {
          one(*n.expr);
          each(n.list);
        } else if constexpr (std::is_same_v<N, ex::Between>) {
          one(*n.expr);
          one(*n.low);
          one(*n.high);
        } else if constexpr (std::is_same_v<N, ex::Like>) {
          one(*n.expr);
          one(*n.pattern);
          if (n.escape) one(**n.escape);
        } else if constexpr (std::is_same_v<N, ex::Case>) {
          if (n.operand) one(**n.operand);
          each(n.conditions);
          if (n.else_result) one(**n.else_result);
        } else if constexpr (std::is_same_v<N, ex::ArrayLiteral>) {
          each(n.elements);
        } else if constexpr (std::is_same_v<N, ex::WindowFunction>) {
          each(n.args);
          each(n.spec->partition_by);
          for (sql::OrderByItem& item : n.spec->order_by) one(*item.expr);
        } else if constexpr (std::is_same_v<N, ex::Quantified>) {
          one(*n.left);
          if (auto* arr = std::get_if<1>(&n.right.node)) one(**arr);
        }
      },
      e.node);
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
  for (const Expr* k : keys)
    if (plan::expr_contains_window_function(*k)) return Err{SqlError::unsupported("window functions in GROUP BY")};
  const Grouping groups = VIDU_TRY(accumulate_groups(rows, keys, env));

  // HAVING and its retry over the plain items of the list as written.
  std::optional<GroupExpr> having;
  std::vector<sql::SelectItem> plain;
  std::vector<GroupExpr> plain_exprs;
  eval::ColumnScope plain_scope;
  if (written.having) {
    having = substitute_aggregates(**written.having);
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
      auto output_row = [&]() -> Result<InputRow, SqlError> {
        InputRow row;
        row.reserve(plain_exprs.size());
        for (const GroupExpr& e : plain_exprs) row.push_back(VIDU_TRY(eval_group_expr(e, group, env, input.width)));
        return row;
      };
      if (!VIDU_TRY(having_holds(*having, **written.having, group, output_row, plain_scope, env, input.width)))
        continue;
    }
    InputRow row = group.empty() ? filled_row(Value::null(), input.width) : *group.front();
    row.reserve(row.size() + hoisted.size());
    for (const Expr& call : hoisted) row.push_back(VIDU_TRY(compute_group_call(call, group, env)));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace viduvurar::exec
