/*
 * Turns ORDER BY items into column positions or key rows that the sort kernels can compare.
 * Sorting before projection goes through order_with_keep, which tries the two single-column
 * shortcuts and falls back to evaluated keys with one collation per item. Sorting after projection
 * is split: eval_order_keys runs on the input rows, resolve_output_order_keys then fills the gaps
 * it left, and order_key_collations supplies the matching collations. No state is kept between
 * calls; what ties the steps together is that keys, collations and items share one index.
 */
#include "sql/exec/order_by.hpp"

#include <fmt/format.h>

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/output_columns.hpp"
#include "sql/interruptible_sort.hpp"
#include "sql/sort/column_sorts.hpp"
#include "sql/sort/row_sorts.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

// Row 0 satisfies the modulo test, so a token that is already cancelled stops the work before the
// first key is computed. A null token means the work cannot be cancelled.
Result<void, sql::SqlError> poll_order_row(std::size_t i, const CancelToken* token) {
  if (token && i % sort::kPollInterval == 0 && token->is_cancelled()) return Err{sql::SqlError::interrupted()};
  return {};
}

// Drops the resolution error on purpose: to the shortcut tests a name that does not resolve just
// means no shortcut. The key-row path resolves the name again through order_key_of_row and reports
// the error there.
std::optional<std::size_t> resolve_quietly(const eval::ColumnScope& scope, std::string_view name) {
  auto p = eval::resolve_column(scope, eval::to_ascii_lowercase(name));
  if (!p.ok()) return std::nullopt;
  return static_cast<std::size_t>(*p);
}

// One key row per row, each item's key from `key_of(item, row)`; the token
// is tested before every 256th row and after the last.
template <class KeyOf>
Result<std::vector<Row>, sql::SqlError> build_key_rows(std::span<const Row> rows,
                                                       std::span<const sql::OrderByItem> items,
                                                       const CancelToken* token, KeyOf&& key_of) {
  std::vector<Row> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    VIDU_TRY(poll_order_row(i, token));
    // Keys are pushed in item order, so key[j] belongs to items[j]; the collation lists are built
    // in the same order and rely on this.
    Row key;
    key.reserve(items.size());
    for (const sql::OrderByItem& item : items) key.push_back(VIDU_TRY(key_of(item, rows[i])));
    keys.push_back(std::move(key));
  }
  VIDU_TRY(sql::poll_token(token));
  return keys;
}

// An expression's explicit COLLATE, else the collation of the column it
// reads, else BINARY.
sql::Collation expression_collation(const sql::Expr& e, const eval::ColumnScope& scope) {
  eval::OptCollation c = eval::expr_collation(e);
  if (!c) c = eval::resolve_expr_collation(e, scope);
  return c.value_or(sql::Collation::Binary);
}

// BINARY and IntervalLength both answer false, so a bare column declared with either is sorted by
// the plain path.
bool collated(sql::Collation c) { return c == sql::Collation::NoCase || c == sql::Collation::Rtrim; }

// The single column an item names (ordinal, output name, bare column), with
// a COLLATE written over a bare column.
struct NamedColumn {
  // Zero-based index into the scope and equally into a row's values.
  std::size_t position = 0;
  // Set only when the item itself carries a COLLATE. An explicit BINARY counts as written too, and
  // differs from no COLLATE because it overrides the column's declared collation.
  std::optional<sql::Collation> written;
};
// The position of a bare or qualified column name in the scope, as the
// evaluator resolves it; none for any other expression, a name that does
// not resolve, and the statement rows (EXCLUDED, NEW, OLD) the evaluator
// reads from elsewhere.
std::optional<std::size_t> column_position(const sql::Expr& e, const eval::ColumnScope& scope) {
  if (const auto* c = e.as<sql::ex::Column>()) return resolve_quietly(scope, c->name);
  const auto* q = e.as<sql::ex::QualifiedColumn>();
  // A target column may have the same name as the one after the qualifier. Answering none here
  // sends something like excluded.a to the evaluator instead of sorting by the row's own column a.
  if (!q || sql::ascii_iequals(q->table, "excluded") || sql::ascii_iequals(q->table, "new") ||
      sql::ascii_iequals(q->table, "old"))
    return std::nullopt;
  auto p = eval::resolve_qualified_column(scope, q->table, q->column);
  if (!p.ok()) return std::nullopt;
  return static_cast<std::size_t>(*p);
}

std::optional<NamedColumn> item_column(const sql::OrderByItem& item, const eval::ColumnScope& scope) {
  // Ordinals are stored zero-based: ORDER BY 2 arrives as 1, which is already the position.
  if (item.output_ordinal) return NamedColumn{static_cast<std::size_t>(*item.output_ordinal), std::nullopt};
  if (item.output_name) {
    auto p = resolve_quietly(scope, *item.output_name);
    if (!p) return std::nullopt;
    return NamedColumn{*p, std::nullopt};
  }
  const sql::Expr& e = *item.expr;
  // Only a COLLATE directly over a column name qualifies. For a || b COLLATE NOCASE the inner
  // expression has no position, so the item is left to key rows.
  if (const auto* k = e.as<sql::ex::Collate>()) {
    auto p = column_position(*k->expr, scope);
    if (!p) return std::nullopt;
    return NamedColumn{*p, k->collation};
  }
  auto p = column_position(e, scope);
  if (!p) return std::nullopt;
  return NamedColumn{*p, std::nullopt};
}

Result<void, sql::SqlError> check_ordinals(std::span<const sql::OrderByItem> items, std::size_t columns) {
  return sort::check_output_ordinals(items, columns);
}

// The shared body of order_rows and order_rows_limited.
Result<void, sql::SqlError> order_with_keep(std::vector<Row>& rows, std::span<const sql::OrderByItem> items,
                                            std::span<const sql::ColumnDef> layout, std::uint64_t keep,
                                            std::span<const sql::Value> params, const CancelToken* token,
                                            eval::InputSlotProvider* slots) {
  // Has to stay above the early return for empty input, otherwise a bad ordinal would be reported
  // only when there happen to be rows.
  VIDU_TRY(check_ordinals(items, layout.size()));
  // With no items the input order is the final order, so limiting is plain truncation: keep 2 of 5
  // rows leaves the first two. A keep at or above the row count changes nothing.
  if (rows.empty() || items.empty()) {
    if (keep < rows.size()) rows.resize(static_cast<std::size_t>(keep));
    return {};
  }
  const eval::ColumnScope scope = eval::build_column_scope(layout);
  // The two shortcuts are disjoint: an item with a written COLLATE, or over a NOCASE or RTRIM
  // column, is refused here and picked up by the next test. Neither evaluates an expression or
  // builds key rows.
  if (auto p = single_plain_column(items, scope)) {
    const sort::SingleColumnKey key = sort::single_column_key(items[0], *p, sql::Collation::Binary, std::nullopt);
    return sort::order_rows_by_column(rows, key, keep, token);
  }
  if (auto pc = single_collated_column(items, scope)) {
    const sort::SingleColumnKey key = sort::single_column_key(items[0], pc->first, pc->second, pc->second);
    return sort::order_rows_by_column(rows, key, keep, token);
  }
  // keys[i] describes rows[i], so neither vector may be reordered or resized before both are
  // handed to the sort.
  std::vector<Row> keys = VIDU_TRY(eval_order_key_rows(rows, items, scope, params, token, slots));
  const std::vector<sql::Collation> collations = order_item_collations(items, scope);
  VIDU_TRY(sql::poll_token(token));
  // A partial sort pays off only if rows are dropped. With 100 rows, keep 10 takes the partial
  // sort, while keep 100 or more sorts everything; order_rows always ends up in the full sort
  // because it passes the largest possible keep.
  if (keep >= rows.size()) return sort::sort_rows_by_keys(rows, keys, items, collations, token);
  return sort::partial_sort_rows(rows, keys, items, collations, keep, token);
}

}  // namespace

std::optional<std::size_t> single_plain_column(std::span<const sql::OrderByItem> items,
                                               const eval::ColumnScope& scope) {
  if (items.size() != 1) return std::nullopt;
  const sql::OrderByItem& item = items[0];
  // The expression is looked at only when the item has neither an ordinal nor an output name,
  // since those two identify the column by themselves. A COLLATE node is neither kind of column
  // and so is turned away here.
  if (!item.output_ordinal && !item.output_name && !item.expr->is<sql::ex::Column>() &&
      !item.expr->is<sql::ex::QualifiedColumn>())
    return std::nullopt;
  auto c = item_column(item, scope);
  if (!c || c->written) return std::nullopt;
  if (c->position < scope.size() && collated(scope.collation_at(c->position))) return std::nullopt;
  return c->position;
}

std::optional<std::pair<std::size_t, sql::Collation>> single_collated_column(
    std::span<const sql::OrderByItem> items, const eval::ColumnScope& scope) {
  if (items.size() != 1) return std::nullopt;
  auto c = item_column(items[0], scope);
  if (!c) return std::nullopt;
  // The written collation wins over the declared one: for a NOCASE column, name COLLATE BINARY
  // answers BINARY. Testing the declared collation first would sort that item without regard to
  // case.
  if (c->written) return std::make_pair(c->position, *c->written);
  const sql::Collation declared = scope.collation_at(c->position);
  // A bare column with any other declared collation belongs to single_plain_column, so none is the
  // right answer here.
  if (!collated(declared)) return std::nullopt;
  return std::make_pair(c->position, declared);
}

Result<sql::Value, sql::SqlError> order_key_of_row(const sql::OrderByItem& item, std::span<const sql::Value> row,
                                                   const eval::ColumnScope& scope, std::span<const sql::Value> params,
                                                   const CancelToken* token, eval::InputSlotProvider* slots) {
  // Checks the ordinal against this row's width, not the scope's. For a row of 3 values, a stored
  // ordinal of 3 fails and is reported as position 4, the number as the user counts it.
  if (item.output_ordinal) {
    const std::uint64_t p = *item.output_ordinal;
    if (p >= row.size())
      return Err{sql::SqlError::invalid_value(fmt::format("ORDER BY position {} out of range", p + 1))};
    return row[static_cast<std::size_t>(p)];
  }
  // Whatever is neither an ordinal nor an output name is evaluated with this row as its context,
  // which is the only branch that uses the parameters, the token and the slots.
  if (!item.output_name) {
    const eval::RowContext rc = eval::row_context(scope, row, params, token);
    return eval::eval_expr(*item.expr, eval::EvalContext{rc, slots});
  }
  // Here a failed lookup is an error, unlike in resolve_quietly. The name is looked up again on
  // each call, that is, once per row when key rows are built.
  const std::uint32_t p = VIDU_TRY(eval::resolve_column(scope, eval::to_ascii_lowercase(*item.output_name)));
  if (p >= row.size())
    return Err{sql::SqlError::invalid_value(fmt::format("ORDER BY column `{}` is outside the row", *item.output_name))};
  return row[p];
}

Result<std::vector<Row>, sql::SqlError> eval_order_key_rows(std::span<const Row> rows,
                                                            std::span<const sql::OrderByItem> items,
                                                            const eval::ColumnScope& scope,
                                                            std::span<const sql::Value> params,
                                                            const CancelToken* token,
                                                            eval::InputSlotProvider* slots) {
  return build_key_rows(rows, items, token, [&](const sql::OrderByItem& item, const Row& row) {
    return order_key_of_row(item, row, scope, params, token, slots);
  });
}

std::vector<sql::Collation> order_item_collations(std::span<const sql::OrderByItem> items,
                                                  const eval::ColumnScope& scope) {
  std::vector<sql::Collation> out;
  out.reserve(items.size());
  // Tests ordinal, then output name, then expression, in the same order as order_key_of_row, so
  // that each collation is taken from the column its key value came from. Changing the precedence
  // in one place requires the same change in the other.
  for (const sql::OrderByItem& item : items) {
    if (item.output_ordinal) {
      out.push_back(scope.collation_at(static_cast<std::size_t>(*item.output_ordinal)));
      continue;
    }
    if (item.output_name) {
      if (auto p = resolve_quietly(scope, *item.output_name)) {
        out.push_back(scope.collation_at(*p));
        continue;
      }
    }
    out.push_back(expression_collation(*item.expr, scope));
  }
  return out;
}

Result<void, sql::SqlError> order_rows(std::vector<Row>& rows, std::span<const sql::OrderByItem> items,
                                       std::span<const sql::ColumnDef> layout, std::span<const sql::Value> params,
                                       const CancelToken* token, eval::InputSlotProvider* slots) {
  // The largest 64-bit value stands for no limit, since no row count can exceed it.
  return order_with_keep(rows, items, layout, std::numeric_limits<std::uint64_t>::max(), params, token, slots);
}

Result<void, sql::SqlError> order_rows_limited(std::vector<Row>& rows, std::span<const sql::OrderByItem> items,
                                               std::span<const sql::ColumnDef> layout, std::uint64_t keep,
                                               std::span<const sql::Value> params, const CancelToken* token,
                                               eval::InputSlotProvider* slots) {
  return order_with_keep(rows, items, layout, keep, params, token, slots);
}

Result<std::vector<Row>, sql::SqlError> eval_order_keys(std::span<const Row> rows,
                                                        std::span<const sql::OrderByItem> items,
                                                        std::span<const sql::ColumnDef> input,
                                                        std::span<const sql::Value> params,
                                                        const CancelToken* token, eval::InputSlotProvider* slots) {
  const eval::ColumnScope scope = eval::build_column_scope(input);
  return build_key_rows(rows, items, token,
                        [&](const sql::OrderByItem& item, const Row& row) -> Result<sql::Value, sql::SqlError> {
                          // The projected columns do not exist yet at this point. The NULL holds
                          // the item's place so later keys keep their index: for the items a + b,
                          // 1 the key row is the sum followed by NULL, and the second slot is
                          // filled after projection.
                          if (item.output_ordinal || item.output_name) return sql::Value::null();
                          return order_key_of_row(item, row, scope, params, token, slots);
                        });
}

// Expects the key rows made by eval_order_keys for the same items, with projected[i] coming from
// the same input row as key_rows[i].
Result<void, sql::SqlError> resolve_output_order_keys(std::vector<Row>& key_rows, std::span<const Row> projected,
                                                      std::span<const sql::OrderByItem> items,
                                                      std::span<const sql::ColumnDef> output,
                                                      const CancelToken* token) {
  const eval::ColumnScope scope = eval::build_column_scope(output);
  std::vector<std::optional<std::size_t>> positions;
  positions.reserve(items.size());
  // Keeps one entry per item, including an empty one for an item that is not an output column, so
  // that positions[j] lines up with slot j of each key row.
  for (const sql::OrderByItem& item : items) positions.push_back(VIDU_TRY(resolve_order_by_item(item, scope)));
  return sort::fill_output_order_keys(key_rows, projected, positions, token);
}

Result<std::vector<sql::Collation>, sql::SqlError> order_key_collations(std::span<const sql::OrderByItem> items,
                                                                        std::span<const sql::ColumnDef> input,
                                                                        std::span<const sql::ColumnDef> output) {
  const eval::ColumnScope in_scope = eval::build_column_scope(input);
  const eval::ColumnScope out_scope = eval::build_column_scope(output);
  std::vector<sql::Collation> out;
  out.reserve(items.size());
  for (const sql::OrderByItem& item : items) {
    // An item that matches an output column takes its collation from the output layout, because
    // its key value is copied from the projected row. The others were evaluated on the input rows
    // and so are resolved in the input scope.
    if (auto p = VIDU_TRY(resolve_order_by_item(item, out_scope))) {
      out.push_back(out_scope.collation_at(*p));
      continue;
    }
    out.push_back(expression_collation(*item.expr, in_scope));
  }
  return out;
}

std::vector<sql::Collation> key_collations(const std::vector<sql::SelectItem>& items,
                                           const eval::ColumnScope& scope) {
  std::vector<sql::Collation> out;
  for (const sql::SelectItem& item : items) {
    // Such an item expands to the whole scope, so the result is indexed by output column and not
    // by SELECT item: a star over 3 columns followed by one expression gives 4 entries, the
    // expression's being the last.
    if (item.kind != sql::SelectItem::Kind::Expr) {
      for (std::size_t i = 0; i < scope.size(); ++i) out.push_back(scope.collation_at(i));
      continue;
    }
    out.push_back(expression_collation(**item.expr, scope));
  }
  return out;
}

}  // namespace viduvurar::exec
