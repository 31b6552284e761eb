/*
 * Resolves GROUP BY items to key expressions, then collects rows into groups: normalised keys are
 * numbered by a KeyRowTable, the distinct keys are sorted, and row pointers are laid out group by
 * group with a counting sort. The pointers from resolve_group_by feed accumulate_groups and refer
 * into the caller's GROUP BY or SELECT expressions, which must therefore stay alive until the
 * grouping is done.
 */
#include "sql/exec/aggregate/grouping.hpp"

#include <fmt/format.h>

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/aggregate/key_table.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

using sql::SelectItem;

Result<const sql::Expr*, SqlError> resolve_group_by_position(const sql::Expr& item,
                                                             std::span<const SelectItem> items,
                                                             const eval::ColumnScope& scope) {
  if (const auto* c = item.as<sql::ex::Column>()) {
    // Whatever makes the lookup fail leads on to the aliases, not just an unknown name. When no
    // alias matches either, the item is returned unchanged rather than refused here.
    if (eval::resolve_column(scope, c->name).ok()) return &item;
    for (const SelectItem& s : items)
      if (s.kind == SelectItem::Kind::Expr && s.alias && sql::ascii_iequals(*s.alias, c->name)) return &**s.expr;
    return &item;
  }
  if (const auto* lit = item.as<sql::ex::Literal>(); lit && lit->value.is(sql::ValueTag::Integer)) {
    const std::int64_t c = lit->value.i64_unchecked();
    // Testing c < 1 first keeps a negative number from turning into a huge unsigned one. With 3
    // items, 0 and 4 are refused and 3 reads items[2].
    if (c < 1 || static_cast<std::uint64_t>(c) > items.size())
      return Err{SqlError::invalid_value(fmt::format("GROUP BY position {} out of range", c))};
    const SelectItem& s = items[static_cast<std::size_t>(c - 1)];
    if (s.kind != SelectItem::Kind::Expr) return Err{SqlError::unsupported("GROUP BY position references SELECT *")};
    return &**s.expr;
  }
  return &item;
}

Result<std::vector<const sql::Expr*>, SqlError> resolve_group_by(std::span<const sql::Expr> group_by,
                                                                 std::span<const SelectItem> items,
                                                                 const eval::ColumnScope& scope) {
  std::vector<const sql::Expr*> keys;
  keys.reserve(group_by.size());
  for (const sql::Expr& item : group_by) keys.push_back(VIDU_TRY(resolve_group_by_position(item, items, scope)));
  return keys;
}

Collation key_collation_of(const sql::Expr& e, const eval::ColumnScope& scope) {
  return eval::expr_collation_any(e, scope).value_or(Collation::Binary);
}

Result<Grouping, SqlError> accumulate_groups(std::span<const InputRow> rows, std::span<const sql::Expr* const> keys,
                                             const AggregateEnv& env) {
  Grouping out;
  if (keys.empty()) {
    out.refs.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      VIDU_TRY(poll_at(i, env.token));
      out.refs.push_back(&rows[i]);
    }
    if (env.token && env.token->is_cancelled()) return Err{SqlError::interrupted()};
    // Added even when there are no rows, as the range (0, 0), so an ungrouped aggregate still has
    // one group to compute over.
    out.ranges.emplace_back(0, rows.size());
    return out;
  }

  std::vector<Collation> collations;
  std::vector<std::optional<std::size_t>> direct;
  collations.reserve(keys.size());
  for (const sql::Expr* k : keys) {
    collations.push_back(key_collation_of(*k, *env.scope));
    direct.push_back(direct_column(*k, *env.scope, env.slots));
  }

  eval::RowContext ctx = eval::statement_row_context(env.row_template, *env.scope, env.params, env.token);
  const eval::EvalContext ectx{ctx, env.slots};

  KeyRowTable table(keys.size());
  std::vector<std::uint32_t> group_of_row(rows.size());
  // One buffer serves every row. A new key has its values moved out by find_or_insert, which is
  // harmless because each element is assigned again for the next row.
  std::vector<Value> key(keys.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    VIDU_TRY(poll_at(r, env.token));
    ctx.row = rows[r];
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const InputRow& row = rows[r];
      // A key with a direct column index is read from the row without the evaluator; a row too
      // short for that index falls back to eval_expr.
      Value v = direct[k] && *direct[k] < row.size() ? row[*direct[k]] : VIDU_TRY(eval::eval_expr(*keys[k], ectx));
      key[k] = normalize_key_value(std::move(v), collations[k]);
    }
    // The cast loses nothing, since the table asserts that key numbers stay below UINT32_MAX.
    group_of_row[r] = static_cast<std::uint32_t>(table.find_or_insert(key).index);
  }

  // Group numbers in key order, then the rows placed group by group.
  const std::vector<std::size_t> order = table.sorted_order();
  // The inverse of order: order[i] is the key at sorted place i, rank[key] is that place.
  std::vector<std::size_t> rank(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
  // Counts go one place to the right, so the running sum turns them into start offsets. Rows of
  // rank 1, 0, 1 count as {0, 1, 2} and sum to {0, 1, 3}: group 0 is [0, 1) and group 1 is [1, 3).
  std::vector<std::size_t> begin(order.size() + 1, 0);
  for (const std::uint32_t g : group_of_row) ++begin[rank[g] + 1];
  for (std::size_t i = 1; i < begin.size(); ++i) begin[i] += begin[i - 1];
  out.ranges.reserve(order.size());
  // The ranges must be copied before the rows are placed, because placing them advances begin.
  for (std::size_t i = 0; i < order.size(); ++i) out.ranges.emplace_back(begin[i], begin[i + 1]);
  out.refs.resize(rows.size());
  // Each begin entry now serves as its group's write position, and walking the rows in input order
  // keeps that order within a group. In the example above, rows 0, 1, 2 land in refs[1], refs[0],
  // refs[2].
  for (std::size_t r = 0; r < rows.size(); ++r) out.refs[begin[rank[group_of_row[r]]]++] = &rows[r];
  return out;
}

InputRow filled_row(const Value& v, std::size_t n) { return InputRow(n, v); }

}  // namespace viduvurar::exec
