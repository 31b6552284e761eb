// Runs one window call over rows held in memory: key rows evaluated from
// column references, the sort, partitions, peers and the kernel; the result
// column comes back in input row order as debug forms (or one "ERROR: ...").
#pragma once

#include <string>
#include <vector>

#include "exec_test_util.hpp"
#include "sql/exec/window/window_column.hpp"

namespace viduvurar::exec::test {

// Runs one window call from column numbers and in-memory rows to a list of printable results. The
// arguments are copied into a matrix, the shape is turned into key expressions, sort items and
// collations, the keys are evaluated, and compute_window_column writes into a one-column matrix. A
// failed step comes back as a single ERROR string, so callers compare one vector either way. The
// frame arrives already resolved and is not validated here.
struct OrderKey {
  std::uint64_t column;
  bool descending = false;
  std::optional<bool> nulls_first = std::nullopt;
  sql::Collation collation = sql::Collation::Binary;
};

// partition_collations may be shorter than partition; the columns left over compare as Binary.
struct WindowShape {
  std::vector<std::uint64_t> partition;  // columns
  std::vector<sql::Collation> partition_collations = {};
  std::vector<OrderKey> order = {};
};

inline std::vector<std::string> run_window(std::string_view name, std::vector<std::uint64_t> arg_columns,
                                           const ResolvedFrame& frame, const WindowShape& shape,
                                           const std::vector<std::vector<Value>>& rows,
                                           const CancelToken* token = nullptr,
                                           sql::Collation minmax = sql::Collation::Binary) {
  // Arguments: the named columns, or literal values when a column is past the row.
  ValueMatrix args;
  if (!args.reset(rows.size(), arg_columns.size()).ok()) return {"ERROR: matrix"};
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t a = 0; a < arg_columns.size(); ++a) args.row(r)[a] = rows[r][arg_columns[a]];

  // These three lists stay parallel: entry i of each describes the same key. Partition keys go in
  // first, so the partition count passed with the call also marks where the order keys begin.
  std::vector<sql::Expr> key_exprs;
  std::vector<sql::OrderByItem> items;
  std::vector<sql::Collation> collations;
  for (std::size_t i = 0; i < shape.partition.size(); ++i) {
    key_exprs.push_back(col(shape.partition[i]));
    sql::OrderByItem item;
    item.expr = col(shape.partition[i]);
    // Null placement is fixed for partition keys, whereas an order key hands on its own setting,
    // which may be unset.
    item.nulls_first = true;
    items.push_back(std::move(item));
    collations.push_back(i < shape.partition_collations.size() ? shape.partition_collations[i]
                                                               : sql::Collation::Binary);
  }
  for (const OrderKey& k : shape.order) {
    key_exprs.push_back(col(k.column));
    sql::OrderByItem item;
    item.expr = col(k.column);
    item.descending = k.descending;
    item.nulls_first = k.nulls_first;
    items.push_back(std::move(item));
    collations.push_back(k.collation);
  }
  // Pointers are taken only once key_exprs has stopped growing, since a reallocating push_back
  // would leave earlier ones dangling.
  std::vector<const sql::Expr*> key_ptrs;
  for (const auto& e : key_exprs) key_ptrs.push_back(&e);
  eval::RowContext ctx;
  ctx.cancel = token;
  auto keys = evaluate_window_keys(key_ptrs, rows, ctx, nullptr);
  if (!keys.ok()) return {"ERROR: " + keys.error().message()};

  ValueMatrix result;
  if (!result.reset(rows.size(), 1).ok()) return {"ERROR: matrix"};
  std::string upper(name);
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WindowCallInput call{upper,
                       arg_columns.size(),
                       frame,
                       &args,
                       WindowSortContext{*keys, items, collations},
                       shape.partition.size(),
                       minmax,
                       token};
  auto r = compute_window_column(call, ResultColumn{&result, 0});
  if (!r.ok()) return {"ERROR: " + r.error().message()};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(sql::debug_string(result.row(i)[0]));
  return out;
}

// Frames as written.
inline ResolvedFrame rows_frame(std::optional<__int128> start, std::optional<__int128> end, bool sliding) {
  return RowsFrame{start, end, sliding};
}
// Gives the same frame the validator picks when none is written: unbounded at both ends without an
// order, and with one, unbounded at the start only.
inline ResolvedFrame default_frame(bool ordered) { return RangeFrame{true, !ordered}; }

}  // namespace viduvurar::exec::test
