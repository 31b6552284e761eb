/*
 * Runs a grouped SELECT from input rows to the finished projection. Keys, output columns and ORDER
 * BY items are resolved first, then each group yields an output row and, when ordering is asked
 * for, a matching row of sort keys. Those two lists must stay the same length and order until the
 * sort, so each step that drops a row has to drop it from both. DISTINCT, the sort and
 * OFFSET/LIMIT then work on the finished rows in that order.
 */
#include "sql/exec/aggregate/execute_aggregate.hpp"

#include <fmt/format.h>

#include "sql/eval/collation.hpp"
#include "sql/exec/aggregate/select_items.hpp"
#include "sql/exec/order_by.hpp"
#include "sql/exec/output_columns.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/interruptible_sort.hpp"
#include "sql/sort/row_sorts.hpp"

namespace viduvurar::exec {

using sql::SelectItem;

namespace {

// One ORDER BY item of a grouped query: an output position or an
// expression evaluated per group.
struct GroupOrderKey {
  // Exactly one of the two is set: `position` when the item resolved to an output column, else
  // `expr`.
  std::optional<std::size_t> position;
  std::optional<GroupExpr> expr;
};

}  // namespace

Result<bool, SqlError> having_holds(const GroupExpr& having, const sql::Expr& written, GroupRows group,
                                    const OutputRowSource& output_row, const eval::ColumnScope& output_scope,
                                    const AggregateEnv& env, std::size_t width) {
  auto v = eval_group_expr(having, group, env, width);
  if (v.ok()) return predicate_true(*v);
  // Only an unknown column earns the retry; other errors are final. The retry takes the expression
  // as written, because the substituted form refers to slots that have no computed values there.
  if (v.error().kind() != SqlError::Kind::ColumnNotFound) return Err{std::move(v.error())};
  const InputRow row = VIDU_TRY(output_row());
  const Value retry = VIDU_TRY(eval_on_output_row(written, output_scope, row, group, env, width));
  return predicate_true(retry);
}

Result<Projection, SqlError> execute_aggregate(std::vector<InputRow> rows, const BlockInput& input) {
  const sql::SelectStmt& stmt = *input.stmt;
  const CancelToken* token = input.token;
  VIDU_TRY(sql::poll_token(token));

  // Grouping.
  const eval::ColumnScope scope = eval::build_column_scope(input.columns);
  // Holds a pointer to `scope`, so `scope` must stay alive while groups are evaluated.
  const AggregateEnv env = aggregate_env(input, scope);
  const std::vector<const sql::Expr*> keys = VIDU_TRY(resolve_group_by(stmt.group_by, stmt.columns, scope));

  // Output columns and ORDER BY resolution.
  const eval::ColumnScope out_scope =
      eval::build_column_scope(build_select_output_columns(stmt.columns, input.columns));
  std::vector<GroupOrderKey> order;
  std::vector<Collation> order_collations;
  // Adds one entry to `order` and one to `order_collations` per item, keeping both aligned with
  // stmt.order_by for the sort. An output position takes its collation from the output scope, an
  // expression from the input scope.
  for (const sql::OrderByItem& item : stmt.order_by) {
    GroupOrderKey key;
    key.position = VIDU_TRY(resolve_order_by_item(item, out_scope));
    if (key.position) {
      order_collations.push_back(out_scope.collation_at(*key.position));
    } else {
      key.expr = substitute_aggregates(*item.expr);
      order_collations.push_back(key_collation_of(*item.expr, scope));
    }
    order.push_back(std::move(key));
  }

  std::vector<InputRow> out_rows;
  if (limit_is_zero(stmt, input.params)) {
    // No group is kept, so none is computed (nor an aggregate over the
    // rows); OFFSET is still evaluated.
    VIDU_TRY(apply_offset_limit(out_rows, stmt, input.params));
    return Projection{select_item_names(stmt.columns), std::move(out_rows)};
  }
  // The groups refer to the input rows, so `rows` must stay unchanged until the last group is
  // evaluated.
  const Grouping groups = VIDU_TRY(accumulate_groups(rows, keys, env));

  // The SELECT items and HAVING, prepared once.
  std::vector<std::optional<GroupExpr>> items;
  // A wildcard is stored as nullopt, which delays its error until a group exists.
  items.reserve(stmt.columns.size());
  for (const SelectItem& item : stmt.columns)
    items.push_back(item.kind == SelectItem::Kind::Expr ? std::optional(substitute_aggregates(**item.expr))
                                                        : std::nullopt);
  std::optional<GroupExpr> having;
  if (stmt.having) having = substitute_aggregates(**stmt.having);

  std::vector<InputRow> sort_rows;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    VIDU_TRY(poll_at(g, token));
    const GroupRows group = groups.group(g);
    InputRow out;
    out.reserve(items.size());
    for (const auto& item : items) {
      if (!item) return Err{SqlError::unsupported("SELECT * with GROUP BY")};
      out.push_back(VIDU_TRY(eval_group_expr(*item, group, env, input.width)));
    }
    // Comes after the SELECT items because the retry needs their values, so an item's error
    // surfaces even for a group HAVING would reject. The lambda returns a copy, leaving `out`
    // intact for the keys and the result.
    if (having && !VIDU_TRY(having_holds(
                      *having, **stmt.having, group, [&out]() -> Result<InputRow, SqlError> { return out; },
                      out_scope, env, input.width))) continue;
    if (!order.empty()) {
      InputRow keys_row;
      keys_row.reserve(order.size());
      // Must run before `out` is moved away, since keys given by position are copied from it.
      for (const GroupOrderKey& k : order)
        keys_row.push_back(k.position ? (*k.position < out.size() ? out[*k.position] : Value::null())
                                      : VIDU_TRY(eval_group_expr(*k.expr, group, env, input.width)));
      sort_rows.push_back(std::move(keys_row));
    }
    out_rows.push_back(std::move(out));
  }
  // No group is read past this point, so the input can be released before the sort.
  rows.clear();

  // Duplicates go before the cut: groups yielding 5, 5, 7 under LIMIT 2 give 5 and 7, where
  // cutting first would leave only 5. `sort_rows` is passed along so that its keys are dropped
  // with their rows.
  if (stmt.distinct) {
    const std::vector<Collation> collations = key_collations(stmt.columns, scope);
    VIDU_TRY(distinct_rows_in_place(out_rows, collations, &sort_rows, token));
  }
  if (!order.empty()) VIDU_TRY(sort::sort_rows_by_keys(out_rows, sort_rows, stmt.order_by, order_collations, token));
  VIDU_TRY(sql::poll_token(token));
  VIDU_TRY(apply_offset_limit(out_rows, stmt, input.params));
  Projection result{select_item_names(stmt.columns), std::move(out_rows)};
  // A token tripped during the last steps still turns the finished result into an error.
  VIDU_TRY(sql::poll_token(token));
  return result;
}

}  // namespace viduvurar::exec
