/*
 * Sorts rows through separately computed key rows: positions are ordered by comparing the key rows
 * they index, and place_rows then moves the rows themselves. The full and the limited sort share
 * that path and differ in how the positions are ordered. The ordinal check and the key filling
 * serve the steps before a sort, since the keys must be complete when the comparisons start. The
 * sorts only read the key rows, which therefore stay in input order and no longer line up with
 * rows that have moved.
 */
#include "sql/sort/row_sorts.hpp"

#include <fmt/format.h>

#include "sql/sort/partial_select.hpp"

namespace viduvurar::sort {
namespace {

// Holds views only, so the key rows, items and collations must outlive the sort that uses it.
// Positions are original row indices.
struct KeyRowOrder {
  std::span<const Row> key_rows;
  std::span<const OrderByItem> items;
  std::span<const Collation> collations;
  std::weak_ordering operator()(Position a, Position b) const noexcept {
    VIDU_ASSERT(a < key_rows.size() && b < key_rows.size(), "sort position beyond the key rows");
    return compare_sort_rows(key_rows[a], key_rows[b], items, collations);
  }
};

}  // namespace

Result<void, SqlError> check_output_ordinals(std::span<const OrderByItem> items, std::size_t column_count) {
  // Ordinals are stored from 0: with 3 columns, 2 passes and 3 fails, reported as position 4.
  for (const OrderByItem& item : items)
    if (item.output_ordinal && *item.output_ordinal >= column_count)
      return Err{SqlError::invalid_value(
          fmt::format("ORDER BY position {} out of range", *item.output_ordinal + 1))};
  return {};
}

Result<void, SqlError> place_rows(std::vector<Row>& rows, std::span<const Position> perm, std::size_t k,
                                  const CancelToken* token) {
  VIDU_TRY(apply_permutation(rows, perm, k, token));
  // Reached only when the permutation succeeded, so an error keeps the full length. k must not
  // exceed the row count, or resize would append empty rows.
  rows.resize(k);
  return {};
}

Result<void, SqlError> sort_rows_by_keys(std::vector<Row>& rows, std::span<const Row> key_rows,
                                         std::span<const OrderByItem> items,
                                         std::span<const Collation> collations, const CancelToken* token) {
  VIDU_ASSERT(key_rows.size() == rows.size(), "one key row per row");
  if (rows.empty()) return {};
  VIDU_TRY(poll(token));
  const KeyRowOrder order{key_rows, items, collations};
  // Rows that already come in order (a scan in key order under an ORDER BY
  // of that key) stay where they are, as the stable sort would leave them.
  bool ordered = true;
  // Compares each row with the one before it and stops at the first descent: keys 1, 2, 2, 5 pass
  // because a tie counts as ordered, while 1, 3, 2 stops at i = 2.
  for (std::size_t i = 1; ordered && i < rows.size(); ++i) {
    if (i % kPollInterval == 0) VIDU_TRY(poll(token));
    ordered = order(static_cast<Position>(i), static_cast<Position>(i - 1)) >= 0;
  }
  // The poll makes a token tripped during the scan count even though no row has to move.
  if (ordered) return poll(token);
  std::vector<Position> perm = identity_positions(rows.size());
  VIDU_TRY(sort_positions(std::span<Position>(perm), token, order));
  VIDU_TRY(poll(token));
  return place_rows(rows, perm, perm.size(), token);
}

Result<void, SqlError> partial_sort_rows(std::vector<Row>& rows, std::span<const Row> key_rows,
                                         std::span<const OrderByItem> items,
                                         std::span<const Collation> collations, std::uint64_t keep,
                                         const CancelToken* token) {
  VIDU_ASSERT(key_rows.size() == rows.size(), "one key row per row");
  VIDU_TRY(poll(token));
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(keep, rows.size()));
  if (k == 0) {
    rows.clear();
    return {};
  }
  std::vector<Position> perm = identity_positions(rows.size());
  VIDU_TRY(select_sort_prefix(std::span<Position>(perm), k, token, KeyRowOrder{key_rows, items, collations}));
  VIDU_TRY(poll(token));
  return place_rows(rows, perm, k, token);
}

Result<void, SqlError> fill_output_order_keys(std::vector<Row>& key_rows, std::span<const Row> projected,
                                              std::span<const std::optional<std::size_t>> output_columns,
                                              const CancelToken* token) {
  // Only indices present in both spans are filled; surplus key rows keep their values.
  const std::size_t n = std::min(key_rows.size(), projected.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kPollInterval == 0) VIDU_TRY(poll(token));
    Row& keys = key_rows[i];
    for (std::size_t item = 0; item < output_columns.size(); ++item) {
      if (!output_columns[item]) continue;
      VIDU_ASSERT(item < keys.size(), "key row shorter than the ORDER BY list");
      const std::size_t p = *output_columns[item];
      keys[item] = p < projected[i].size() ? projected[i][p] : Value::null();
    }
  }
  return poll(token);
}

}  // namespace viduvurar::sort
