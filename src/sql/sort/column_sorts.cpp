/*
 * Orders rows by one column by sorting a list of row positions first and moving the rows last.
 * order_rows_by_column picks how two positions compare: through dense integer arrays, through the
 * rows' own values, or through precomputed collated keys. These routes meet in order_positions,
 * which runs a full or a partial sort and hands the finished positions to place_rows. Until that
 * step the rows stay put, so the comparators can read rows and side arrays by original position.
 */
#include "sql/sort/column_sorts.hpp"

#include "sql/encoding/key.hpp"
#include "sql/sort/partial_select.hpp"
#include "sql/sort/row_sorts.hpp"

namespace viduvurar::sort {
namespace {

const Value& column_value(const Row& row, std::size_t column) noexcept {
  VIDU_ASSERT(column < row.size(), "ORDER BY column beyond the row");
  return row[column];
}

// Expects at least one NULL. With exactly one, a goes first when a_null equals nulls_first: a NULL
// under NULLS LAST gives true == false, hence greater, and a lands behind b.
std::weak_ordering place_nulls(bool a_null, bool b_null, bool nulls_first) noexcept {
  if (a_null && b_null) return std::weak_ordering::equivalent;
  return a_null == nulls_first ? std::weak_ordering::less : std::weak_ordering::greater;
}

std::weak_ordering compare_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);
  return c < 0 ? std::weak_ordering::less
               : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

template <class Cmp>
Result<void, SqlError> order_positions(std::vector<Row>& rows, std::uint64_t keep, const CancelToken* token,
                                       Cmp cmp) {
  const std::size_t n = rows.size();
  // The minimum is taken in 64 bits before narrowing, so an unbounded keep of 2^64-1 over 5 rows
  // gives k = 5 and takes the full sort.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(keep, n));
  std::vector<Position> perm = identity_positions(n);
  if (k == n)
    VIDU_TRY(sort_positions(std::span<Position>(perm), token, cmp));
  else
    VIDU_TRY(select_sort_prefix(std::span<Position>(perm), k, token, cmp));
  VIDU_TRY(poll(token));
  return place_rows(rows, perm, k, token);
}

// The value form over a column whose values are all INTEGER or NULL: each
// row's number copied once into a dense array, so a comparison reads two
// array slots instead of two rows' values; the same order as
// compare_perm_value_keys. None when a value of another kind is present.
struct IntegerSortColumn {
  std::vector<std::int64_t> numbers;  // 0 for a NULL
  std::vector<std::uint8_t> nulls;    // 1 for a NULL
};

std::optional<IntegerSortColumn> integer_sort_column(std::span<const Row> rows, std::size_t column) {
  IntegerSortColumn c;
  // resize zero-fills both arrays, so the loop writes only what differs: an INTEGER row keeps null
  // flag 0 and a NULL row keeps number 0.
  c.numbers.resize(rows.size());
  c.nulls.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& v = column_value(rows[i], column);
    if (v.tag() == sql::ValueTag::Integer)
      c.numbers[i] = v.i64_unchecked();
    else if (v.is_null())
      c.nulls[i] = 1;
    else
      return std::nullopt;
  }
  return c;
}

}  // namespace

SingleColumnKey single_column_key(const OrderByItem& item, std::size_t column, Collation declared,
                                  std::optional<Collation> written) noexcept {
  SingleColumnKey key;
  key.column = column;
  key.descending = item.descending;
  key.nulls_first = effective_nulls_first(item);
  // A written collation wins over the declared one, even BINARY over a NOCASE column. When neither
  // branch applies the collation stays empty, which selects the value form.
  if (written)
    key.collation = *written;
  else if (declared == Collation::NoCase || declared == Collation::Rtrim)
    key.collation = declared;
  return key;
}

Result<std::vector<CollatedKey>, SqlError> collated_column_keys(std::span<const Row> rows, std::size_t column,
                                                                Collation collation,
                                                                const CancelToken* token) {
  std::vector<CollatedKey> keys(rows.size());
  std::string storage;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kPollInterval == 0) VIDU_TRY(poll(token));
    const Value& v = column_value(rows[i], column);
    CollatedKey& k = keys[i];
    if (v.is_null()) {
      k.kind = CollatedKey::Kind::Null;
    } else if (v.tag() == sql::ValueTag::Text) {
      k.kind = CollatedKey::Kind::Text;
      // The explicit std::string gives each key its own bytes, so no key depends on storage, which
      // the next text row passes to the call again.
      k.bytes = std::string(sql::collation_normalize_text(collation, v.bytes_unchecked(), storage));
    } else {
      // No bytes are stored for this kind; the comparison goes back to the row's value, so keys[i]
      // must stay paired with rows[i].
      k.kind = CollatedKey::Kind::Other;
    }
  }
  VIDU_TRY(poll(token));
  return keys;
}

std::weak_ordering compare_perm_value_keys(const Row& a, const Row& b, std::size_t column, bool descending,
                                           bool nulls_first) noexcept {
  return compare_one_key(column_value(a, column), column_value(b, column), descending, nulls_first,
                         Collation::Binary);
}

std::weak_ordering compare_perm_collated_keys(const CollatedKey& ka, const CollatedKey& kb, const Row& a,
                                              const Row& b, std::size_t column, bool descending,
                                              bool nulls_first) noexcept {
  using K = CollatedKey::Kind;
  if (ka.kind == K::Null || kb.kind == K::Null)
    return place_nulls(ka.kind == K::Null, kb.kind == K::Null, nulls_first);
  const std::weak_ordering c =
      (ka.kind == K::Text && kb.kind == K::Text)
          ? compare_bytes(ka.bytes, kb.bytes)
          : sql::compare_values_total(column_value(a, column), column_value(b, column));
  // 0 <=> c swaps less and greater and keeps a tie: under DESC, 3 against 7 is less, becomes
  // greater, and 7 comes first. NULLs have already returned above, out of reach of the swap.
  return descending ? 0 <=> c : c;
}

Result<void, SqlError> order_rows_by_column(std::vector<Row>& rows, const SingleColumnKey& key,
                                            std::uint64_t keep, const CancelToken* token) {
  if (rows.empty()) return {};
  VIDU_TRY(poll(token));
  // Tested after the poll, so a tripped token reports the interruption instead of emptying the
  // rows. Past this point order_positions gets a k of at least 1.
  if (keep == 0) {
    rows.clear();
    return {};
  }
  const Row* base = rows.data();
  const std::size_t n = rows.size();
  if (!key.collation) {
    // ints outlives the order_positions call below, which keeps the raw pointers taken from it
    // valid while positions are compared.
    if (const std::optional<IntegerSortColumn> ints = integer_sort_column(rows, key.column)) {
      const std::int64_t* numbers = ints->numbers.data();
      const std::uint8_t* nulls = ints->nulls.data();
      return order_positions(rows, keep, token, [numbers, nulls, n, &key](Position a, Position b) {
        VIDU_ASSERT(a < n && b < n, "sort position beyond the rows");
        // The flags must be read before the numbers: a NULL's slot holds 0 and would otherwise tie
        // with a real 0.
        if (nulls[a] | nulls[b]) return place_nulls(nulls[a] != 0, nulls[b] != 0, key.nulls_first);
        const std::weak_ordering c = numbers[a] <=> numbers[b];
        return key.descending ? 0 <=> c : c;
      });
    }
    return order_positions(rows, keep, token, [base, n, &key](Position a, Position b) {
      VIDU_ASSERT(a < n && b < n, "sort position beyond the rows");
      return compare_perm_value_keys(base[a], base[b], key.column, key.descending, key.nulls_first);
    });
  }
  const std::vector<CollatedKey> keys =
      VIDU_TRY(collated_column_keys(rows, key.column, *key.collation, token));
  const CollatedKey* kbase = keys.data();
  return order_positions(rows, keep, token, [base, kbase, n, &key](Position a, Position b) {
    VIDU_ASSERT(a < n && b < n, "sort position beyond the rows");
    return compare_perm_collated_keys(kbase[a], kbase[b], base[a], base[b], key.column, key.descending,
                                      key.nulls_first);
  });
}

}  // namespace viduvurar::sort
