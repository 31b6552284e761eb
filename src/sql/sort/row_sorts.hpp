// ORDER BY over materialised rows whose key rows are already computed.
//
// The caller evaluates one key row per row (one Value per ORDER BY item) and
// resolves one collation per item; these drivers sort a permutation of row
// positions under compare_sort_rows and then move every row once into place:
//   sort_rows_by_keys   the full ORDER BY (stable: equal keys keep input order;
//                       rows already in order are left in place)
//   partial_sort_rows   ORDER BY under a LIMIT: the first `keep` rows in
//                       order, by partial selection (ties at the keep boundary
//                       and inside the prefix follow from the selection)
// Both take `rows` and `key_rows` of equal length. On success `rows` holds the
// ordered rows (partial_sort_rows truncates it to keep). On the interrupted
// error `rows` is exactly as it was: rows move only in the last step, which
// puts taken rows back when it is stopped. No rows is success at once, even
// under a tripped token; one row or more under a tripped token is not.
//
// fill_output_order_keys completes key rows computed before projection with
// the items that name output columns.
//
// check_output_ordinals is the range test of ORDER BY ordinals, made before
// anything else (also over no rows).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/sort/interruptible.hpp"
#include "sql/sort/row_compare.hpp"

namespace viduvurar::sort {

// "ORDER BY position {} out of range" (1-based) for the first item whose
// output ordinal is not below column_count.
Result<void, SqlError> check_output_ordinals(std::span<const OrderByItem> items, std::size_t column_count);

Result<void, SqlError> sort_rows_by_keys(std::vector<Row>& rows, std::span<const Row> key_rows,
                                         std::span<const OrderByItem> items,
                                         std::span<const Collation> collations, const CancelToken* token);

Result<void, SqlError> partial_sort_rows(std::vector<Row>& rows, std::span<const Row> key_rows,
                                         std::span<const OrderByItem> items,
                                         std::span<const Collation> collations, std::uint64_t keep,
                                         const CancelToken* token);

// Copies, for every item resolved to an output column (output_columns[i]
// set), that column of each projected row into the item's place in the key
// row, or NULL where the projected row is shorter; expression items keep
// their value. Tests the token before every 256th row and at the end.
Result<void, SqlError> fill_output_order_keys(std::vector<Row>& key_rows, std::span<const Row> projected,
                                              std::span<const std::optional<std::size_t>> output_columns,
                                              const CancelToken* token);

// Moves the rows into the order of the first k positions and truncates to k.
Result<void, SqlError> place_rows(std::vector<Row>& rows, std::span<const Position> perm, std::size_t k,
                                  const CancelToken* token);

}  // namespace viduvurar::sort
