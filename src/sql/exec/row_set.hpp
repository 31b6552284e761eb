// Row sets: the hashed sets of rows behind SELECT DISTINCT, the set
// operations (UNION, INTERSECT, EXCEPT) and the seen-set of a recursive
// UNION CTE, the key rows they compare, and the small row-vector helpers the
// executors share.
//
// Row equality: the same number of values, each pair `values_equal` (NULL
// equals NULL, INTEGER 1 equals REAL 1.0, TEXT byte for byte, INTERVAL field
// by field). Row hash: FxHash over the value count and each value's
// `hash_value`, rotated left by 26 at the end; `hash_value` hashes INTEGER and
// REAL through their float value, so rows equal by `values_equal` hash alike.
// The hash is internal and never stored.
//
// Key row: each value in its key form under its column's collation
// (`normalize_key_value` of the aggregate kernels: NOCASE folds TEXT, RTRIM trims it, an INTERVAL takes
// its normal form so '1 month' equals '30 days', an ARRAY holding INTERVALs is
// rebuilt element by element). Columns past the collation list are BINARY.
//
// RowHashSet invariants: no two stored rows are equal; entries keep their
// insertion index for good (nothing is ever removed), so an index can key a
// side table (the counts of INTERSECT ALL and EXCEPT ALL).
//
// DistinctSet: a RowHashSet plus the collations. A row is stored as it is
// when no collation is NOCASE or RTRIM and no value holds an INTERVAL, else
// as its key row; probes make the same choice, so raw and key rows never
// meet. Probing borrows the row; only a new row is copied.
//
// DistinctSet's INTEGER lane: while no stored row is a single REAL, rows of a
// single INTEGER are kept as bare numbers in an open-addressed table of their
// own (no Row, no value hashing), which answers exactly as the row set would:
// two INTEGERs are equal only when their numbers are, and only a REAL can
// equal an INTEGER. The first single-REAL row inserted moves the lane's numbers
// into the row set and closes the lane for good; a single-REAL probe of
// `contains` checks the lane as `values_equal` would.
//
// Cancellation: `clone_rows` tests the token before rows 0, 256, 512, ...
// and once after the last row (also when there are none); a tripped token
// fails with the interrupted error and the copies are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interruptible_sort.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

using Row = std::vector<sql::Value>;

// Row loops poll the token at indexes that are multiples of this.
inline constexpr std::size_t kRowPollInterval = 256;

// The interrupted error when `i` is a polling point and the token is tripped.
inline Result<void, sql::SqlError> poll_row(std::size_t i, const CancelToken* cancel) {
  if (cancel && i % kRowPollInterval == 0 && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  return {};
}

std::uint64_t row_hash(std::span<const sql::Value> row) noexcept;
bool rows_equal(std::span<const sql::Value> a, std::span<const sql::Value> b) noexcept;

class RowHashSet {
 public:
  RowHashSet() = default;
  explicit RowHashSet(std::size_t capacity);

  // The index of the stored row equal to `row`, or none.
  std::optional<std::size_t> find(std::span<const sql::Value> row) const noexcept;
  // The index of the row equal to `row`, storing a copy when there is none;
  // `added` tells which happened.
  std::size_t find_or_add(std::span<const sql::Value> row, bool& added);
  // The owned-row form: true when an equal row was already stored (`row` is
  // then dropped), false when it was added.
  bool insert(Row row);

  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  const Row& at(std::size_t index) const noexcept { return rows_[index]; }

 private:
  std::size_t probe(std::span<const sql::Value> row, std::uint64_t h) const noexcept;
  std::size_t add(Row row, std::uint64_t h);
  void grow();

  std::vector<Row> rows_;
  std::vector<std::uint64_t> hashes_;  // one per stored row
  std::vector<std::uint32_t> slots_;   // open addressing: row index + 1, 0 = empty
};

bool row_hash_set_contains(const RowHashSet& set, std::span<const sql::Value> row) noexcept;
bool row_hash_set_insert(RowHashSet& set, Row key);

// The key row of `row` under one collation per column (BINARY past the list).
Row build_group_key(std::span<const sql::Value> row, std::span<const sql::Collation> collations);

class DistinctSet {
 public:
  DistinctSet(std::vector<sql::Collation> collations, std::size_t capacity);

  // True when no equal row was in the set; the row is in it afterwards.
  bool insert(std::span<const sql::Value> row);
  // Whether an equal row is in the set, without adding it.
  bool contains(std::span<const sql::Value> row) const;

  std::size_t size() const noexcept { return keys_.size() + lane_values_.size(); }
  std::span<const sql::Collation> collations() const noexcept { return collations_; }
  bool normalize_text() const noexcept { return normalize_text_; }

 private:
  // Whether `row` is compared through its key row.
  bool needs_key(std::span<const sql::Value> row) const noexcept;

  bool lane_has(std::int64_t v) const noexcept;
  // Adds `v` to the lane; false when it was there.
  bool lane_add(std::int64_t v);
  bool lane_has_equal_real(double r) const noexcept;
  void close_lane();

  std::vector<sql::Collation> collations_;
  bool normalize_text_ = false;
  RowHashSet keys_;
  bool lane_open_ = true;
  std::vector<std::int64_t> lane_values_;  // insertion order
  std::vector<std::uint32_t> lane_slots_;  // open addressing: value index + 1, 0 = empty
};

DistinctSet distinct_set_new(std::vector<sql::Collation> collations, std::size_t capacity);
bool distinct_set_insert(DistinctSet& set, std::span<const sql::Value> row);
bool distinct_set_contains(const DistinctSet& set, std::span<const sql::Value> row);

// Copies of `rows`, polling the token.
Result<std::vector<Row>, sql::SqlError> clone_rows(std::span<const Row> rows, const CancelToken* cancel);

// Moves `from` onto the end of `to`; `from` is left empty.
void append_rows(std::vector<Row>& to, std::vector<Row>& from);
// Room for `extra` more rows, growing geometrically: reserving the exact
// size on every append would move all rows each time (quadratic over a
// recursive CTE's thousands of runs).
void reserve_more(std::vector<Row>& rows, std::size_t extra);
// Appends copies of `values` to `row` (a `*` item copying an input row).
void extend_with_clones(Row& row, std::span<const sql::Value> values);
// Keeps the first `n` rows.
inline void truncate_rows(std::vector<Row>& rows, std::size_t n) {
  if (n < rows.size()) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end());
}

}  // namespace viduvurar::exec
