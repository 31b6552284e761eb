// ORDER BY of a single output column, without key rows.
//
// An ORDER BY list of one item that names an output column sorts row
// positions by that column straight out of the rows, in one of two forms:
//   value form     the column's values compared by the value order (TEXT by
//                  its bytes, no collation): the column's collation is neither
//                  NOCASE nor RTRIM and no COLLATE was written.
//   collated form  each row's TEXT is normalised once for the collation into
//                  a CollatedKey, so comparing two texts is one byte
//                  comparison: a NOCASE or RTRIM column, or COLLATE written
//                  over a bare column (whatever collation it names).
// In both forms two NULLs tie, a NULL is placed by the settled nulls-first
// flag, a TEXT facing another kind compares by the value order, and DESC
// reverses only comparisons of two non-NULL values.
//
// order_rows_by_column orders all rows (keep >= row count: a stable sort,
// equal keys keep input order) or the first `keep` rows by partial selection,
// and truncates `rows` to keep. A tripped token gives the interrupted error
// with `rows` exactly as it was (no rows: success at once, whatever the
// token). Every row holds the key column.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/sort/interruptible.hpp"
#include "sql/sort/row_compare.hpp"

namespace viduvurar::sort {

struct SingleColumnKey {
  std::size_t column = 0;
  bool descending = false;
  bool nulls_first = true;             // settled: written placement, else !descending
  std::optional<Collation> collation;  // set: collated form; empty: value form
};

// The form an item takes once its output column is known: `written` is the
// collation of a COLLATE written over the bare column, `declared` the
// collation recorded for the output column.
SingleColumnKey single_column_key(const OrderByItem& item, std::size_t column, Collation declared,
                                  std::optional<Collation> written) noexcept;

// The precomputed key of one row in the collated form.
struct CollatedKey {
  enum class Kind : std::uint8_t { Null, Text, Other };
  Kind kind = Kind::Null;
  std::string bytes;  // Text: the normalised UTF-8 bytes
};

// One key per row from its value in `column`; the token is tested before
// every 256th row and after the last.
Result<std::vector<CollatedKey>, SqlError> collated_column_keys(std::span<const Row> rows, std::size_t column,
                                                                Collation collation,
                                                                const CancelToken* token);

// Rows a and b by their values in `column` (value form).
std::weak_ordering compare_perm_value_keys(const Row& a, const Row& b, std::size_t column, bool descending,
                                           bool nulls_first) noexcept;

// Rows a and b through their collated keys, falling back to the rows' values
// in `column` when either key is Other (collated form).
std::weak_ordering compare_perm_collated_keys(const CollatedKey& ka, const CollatedKey& kb, const Row& a,
                                              const Row& b, std::size_t column, bool descending,
                                              bool nulls_first) noexcept;

Result<void, SqlError> order_rows_by_column(std::vector<Row>& rows, const SingleColumnKey& key,
                                            std::uint64_t keep, const CancelToken* token);

}  // namespace viduvurar::sort
