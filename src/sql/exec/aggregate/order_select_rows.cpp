/*
 * Sorts rows by ORDER BY expressions in two phases: every key row is evaluated first, then rows
 * and keys go to the sort together. An error during evaluation therefore returns before any row
 * has moved.
 */
#include "sql/exec/aggregate/order_select_rows.hpp"

#include "sql/eval/evaluator.hpp"
#include "sql/sort/row_sorts.hpp"

namespace viduvurar::exec {

Result<void, SqlError> order_select_rows(std::vector<InputRow>& rows, std::span<const sql::OrderByItem> order_by,
                                         const BlockInput& input) {
  if (order_by.empty()) return {};
  const eval::ColumnScope scope = eval::build_column_scope(input.columns);
  std::vector<Collation> collations;
  collations.reserve(order_by.size());
  for (const sql::OrderByItem& item : order_by) collations.push_back(key_collation_of(*item.expr, scope));

  eval::RowContext ctx;
  // The template is copied first so that the scope and token set below override its own.
  if (input.row_template) ctx = *input.row_template;
  ctx.scope = &scope;
  ctx.cancel = input.token;
  const eval::EvalContext ectx{ctx, input.slots};
  std::vector<InputRow> keys;
  keys.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    VIDU_TRY(poll_at(r, input.token));
    // Must come before the evaluation, which reads its columns from the context's current row.
    ctx.row = rows[r];
    InputRow key;
    key.reserve(order_by.size());
    for (const sql::OrderByItem& item : order_by) key.push_back(VIDU_TRY(eval::eval_expr(*item.expr, ectx)));
    keys.push_back(std::move(key));
  }
  return sort::sort_rows_by_keys(rows, keys, order_by, collations, input.token);
}

}  // namespace viduvurar::exec
