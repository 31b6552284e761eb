/*
 * Turns a window's input rows into sorted partitions in steps that build on each other: key rows
 * are computed, row positions are sorted by looking into them, and the sorted positions are cut
 * where a partition key changes. Only positions move; key rows stay at their input index, so each
 * position must be a valid index into them. The cut compares neighbours only, so it needs an order
 * already sorted with the partition keys first.
 */
#include "sql/exec/window/window_sort.hpp"

#include "sql/eval/evaluator.hpp"
#include "sql/exec/aggregate/compute_aggregate.hpp"
#include "sql/sort/interruptible.hpp"
#include "sql/sort/row_compare.hpp"

namespace viduvurar::exec {

Result<std::vector<std::vector<Value>>, SqlError> evaluate_window_keys(std::span<const sql::Expr* const> keys,
                                                                       std::span<const std::vector<Value>> rows,
                                                                       const eval::RowContext& row_template,
                                                                       eval::InputSlotProvider* slots) {
  // Rows times keys must neither wrap nor exceed what one vector could hold; an impossible size
  // becomes an error before anything is allocated.
  std::size_t total = 0;
  if (__builtin_mul_overflow(rows.size(), keys.size(), &total) || total > std::vector<Value>().max_size())
    return Err{SqlError::invalid_value("window temporary size overflow")};
  eval::RowContext ctx = row_template;
  std::vector<std::optional<std::size_t>> direct;
  direct.reserve(keys.size());
  for (const sql::Expr* k : keys) direct.push_back(direct_column(*k, *ctx.scope, slots));
  std::vector<std::vector<Value>> out;
  out.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    VIDU_TRY(window_poll(r, ctx.cancel));
    const std::vector<Value>& row = rows[r];
    ctx.row = row;
    std::vector<Value> key_row;
    key_row.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // A key that resolves to a column position is copied straight from the row; a position past
      // the end of a short row goes to the evaluator instead of being read out of bounds.
      if (direct[k] && *direct[k] < row.size())
        key_row.push_back(row[*direct[k]]);
      else
        key_row.push_back(VIDU_TRY(eval::eval_expr(*keys[k], eval::EvalContext{ctx, slots})));
    }
    out.push_back(std::move(key_row));
  }
  return out;
}

std::weak_ordering window_key_comparator(const WindowSortContext& context, Position a, Position b) noexcept {
  return sort::compare_sort_rows(context.key_rows[a], context.key_rows[b], context.items, context.collations);
}

Result<void, SqlError> sort_window_rows(std::span<Position> positions, const WindowSortContext& context,
                                        const CancelToken* token) {
  // Checked up front because the comparator indexes key_rows without a test.
  for (const Position p : positions) VIDU_ASSERT(p < context.key_rows.size(), "window row index out of bounds");
  return sort::sort_positions(positions, token,
                              [&context](Position a, Position b) { return window_key_comparator(context, a, b); });
}

void WindowRowsSorter::sort_window_rows(std::span<Position> positions, const WindowSortContext& context) {
  // The exec:: qualifier picks the free function; the bare name would find this two-argument
  // member.
  const auto r = exec::sort_window_rows(positions, context, nullptr);
  VIDU_ASSERT(r.ok(), "a tokenless window sort cannot fail");
}

Result<std::vector<FrameRange>, SqlError> cut_partitions(std::span<const Position> order,
                                                         std::span<const std::vector<Value>> key_rows,
                                                         std::size_t partition_keys,
                                                         std::span<const Collation> collations,
                                                         const CancelToken* token) {
  std::vector<FrameRange> parts;
  const std::size_t n = order.size();
  // Empty input still yields one range, {0, 0}.
  if (n < 2 || partition_keys == 0) {
    parts.push_back({0, n});
    return parts;
  }
  // The list may be shorter than the partition keys, and first() must not be asked for more than
  // it holds.
  const std::span<const Collation> part_collations = collations.first(std::min(partition_keys, collations.size()));
  auto keys = [&](std::size_t p) { return key_slice(key_rows, order[p], 0, partition_keys); };
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    VIDU_TRY(window_poll(i, token));
    // With sorted keys A A B B B, i = 2 closes {0, 2} and the next range starts at 2.
    if (!order_keys_equal(keys(i - 1), keys(i), part_collations)) {
      parts.push_back({start, i});
      start = i;
    }
  }
  // No later row closes the last partition: {2, 5} in that example.
  parts.push_back({start, n});
  return parts;
}

}  // namespace viduvurar::exec
