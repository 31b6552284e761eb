/*
 * Keeps distinct rows in insertion order and answers whether an equal row is already there.
 * RowHashSet holds the rows, their hashes in a parallel vector, and a power-of-two slot table
 * searched by linear probing. DistinctSet sits on top: it sends single INTEGER rows to its lane
 * while that is open, and other rows to the RowHashSet, either as they are or through
 * build_group_key. The free functions at the end copy, move and extend plain row vectors.
 */
#include "sql/exec/row_set.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "sql/eval/evaluator.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::exec {

namespace {

constexpr std::uint64_t kFxSeed = 0xf1357aea2e62a9c5ULL;

inline std::uint64_t fx_absorb(std::uint64_t state, std::uint64_t word) noexcept {
  return (state + word) * kFxSeed;
}

bool is_text_folding(sql::Collation c) noexcept { return c == sql::Collation::NoCase || c == sql::Collation::Rtrim; }

}  // namespace

std::uint64_t row_hash(std::span<const sql::Value> row) noexcept {
  // The value count goes in first, so rows that differ only in length start from different states;
  // an empty row hashes to 0.
  std::uint64_t state = fx_absorb(0, row.size());
  for (const sql::Value& v : row) state = fx_absorb(state, sql::hash_value(v));
  // Multiplication carries mixing upward, so the high bits depend on the most input; the rotation
  // brings the top 26 of them down to where probe's mask reads.
  return std::rotl(state, 26);
}

bool rows_equal(std::span<const sql::Value> a, std::span<const sql::Value> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!sql::values_equal(a[i], b[i])) return false;
  return true;
}

// ---- RowHashSet -----------------------------------------------------------

RowHashSet::RowHashSet(std::size_t capacity) {
  rows_.reserve(capacity);
  hashes_.reserve(capacity);
  // Twice the capacity rounded up to a power of two, at least 16, so `capacity` rows fit without a
  // grow: 100 rows give 256 slots.
  std::size_t n = 16;
  while (n < capacity * 2) n *= 2;
  slots_.assign(n, 0);
}

// Returns the slot of the equal row, or the empty slot where it would go. The slot table must not
// be empty, since the mask would wrap; callers check rows_ first or come through add, which grows
// beforehand. The search ends because add keeps at least half the slots empty.
std::size_t RowHashSet::probe(std::span<const sql::Value> row, std::uint64_t h) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots_[i];
    if (s == 0) return i;
    if (hashes_[s - 1] == h && rows_equal(rows_[s - 1], row)) return i;
  }
}

void RowHashSet::grow() {
  const std::size_t n = slots_.empty() ? 16 : slots_.size() * 2;
  slots_.assign(n, 0);
  const std::size_t mask = n - 1;
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    std::size_t i = hashes_[k] & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(k + 1);
  }
}

// Needs `h` to be row_hash of `row` and no equal row stored. Growing comes before the probe
// because it reassigns the slots: with 16 slots the ninth row gives 18 > 16 and doubles the table
// to 32.
std::size_t RowHashSet::add(Row row, std::uint64_t h) {
  if ((rows_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t slot = probe(row, h);
  rows_.push_back(std::move(row));
  hashes_.push_back(h);
  slots_[slot] = static_cast<std::uint32_t>(rows_.size());
  return rows_.size() - 1;
}

std::optional<std::size_t> RowHashSet::find(std::span<const sql::Value> row) const noexcept {
  // A default-constructed set has no slots yet, so this test must precede the probe.
  if (rows_.empty()) return std::nullopt;
  const std::uint32_t s = slots_[probe(row, row_hash(row))];
  if (s == 0) return std::nullopt;
  return s - 1;
}

std::size_t RowHashSet::find_or_add(std::span<const sql::Value> row, bool& added) {
  const std::uint64_t h = row_hash(row);
  if (!rows_.empty()) {
    const std::uint32_t s = slots_[probe(row, h)];
    if (s != 0) {
      added = false;
      return s - 1;
    }
  }
  added = true;
  return add(Row(row.begin(), row.end()), h);
}

bool RowHashSet::insert(Row row) {
  const std::uint64_t h = row_hash(row);
  if (!rows_.empty() && slots_[probe(row, h)] != 0) return true;
  add(std::move(row), h);
  return false;
}

bool row_hash_set_contains(const RowHashSet& set, std::span<const sql::Value> row) noexcept {
  return set.find(row).has_value();
}

// True means the key was already present, the opposite sense of distinct_set_insert.
bool row_hash_set_insert(RowHashSet& set, Row key) { return set.insert(std::move(key)); }

// ---- key rows ----------------------------------------------------------------

Row build_group_key(std::span<const sql::Value> row, std::span<const sql::Collation> collations) {
  Row key;
  key.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    const sql::Collation c = i < collations.size() ? collations[i] : sql::Collation::Binary;
    key.push_back(eval::normalize_key_value(row[i], c));
  }
  return key;
}

// ---- DistinctSet --------------------------------------------------------------

DistinctSet::DistinctSet(std::vector<sql::Collation> collations, std::size_t capacity)
    : collations_(std::move(collations)), keys_(capacity) {
  normalize_text_ = std::any_of(collations_.begin(), collations_.end(), is_text_folding);
}

bool DistinctSet::needs_key(std::span<const sql::Value> row) const noexcept {
  if (normalize_text_) return true;
  return std::any_of(row.begin(), row.end(), [](const sql::Value& v) { return eval::value_contains_interval(v); });
}

namespace {

inline std::size_t distinct_lane_hash(std::int64_t v) noexcept {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(v) * 0x9e3779b97f4a7c15ULL) >> 20);
}

// The value of a one-value row when it has `tag`, or none.
inline const sql::Value* one_value_tagged(std::span<const sql::Value> row, sql::ValueTag tag) noexcept {
  return row.size() == 1 && row[0].tag() == tag ? &row[0] : nullptr;
}

}  // namespace

bool DistinctSet::lane_has(std::int64_t v) const noexcept {
  if (lane_values_.empty()) return false;
  const std::size_t mask = lane_slots_.size() - 1;
  for (std::size_t i = distinct_lane_hash(v) & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = lane_slots_[i];
    if (s == 0) return false;
    if (lane_values_[s - 1] == v) return true;
  }
}

bool DistinctSet::lane_add(std::int64_t v) {
  // The table is kept at most half full: 64 slots take 32 numbers and the 33rd doubles them to
  // 128. The check precedes the search, so a repeated number can trigger the doubling too.
  if ((lane_values_.size() + 1) * 2 > lane_slots_.size()) {
    lane_slots_.assign(lane_slots_.empty() ? 64 : lane_slots_.size() * 2, 0);
    const std::size_t mask = lane_slots_.size() - 1;
    for (std::size_t k = 0; k < lane_values_.size(); ++k) {
      std::size_t i = distinct_lane_hash(lane_values_[k]) & mask;
      while (lane_slots_[i] != 0) i = (i + 1) & mask;
      lane_slots_[i] = static_cast<std::uint32_t>(k + 1);
    }
  }
  const std::size_t mask = lane_slots_.size() - 1;
  std::size_t i = distinct_lane_hash(v) & mask;
  for (; lane_slots_[i] != 0; i = (i + 1) & mask)
    if (lane_values_[lane_slots_[i] - 1] == v) return false;
  lane_values_.push_back(v);
  lane_slots_[i] = static_cast<std::uint32_t>(lane_values_.size());
  return true;
}

// Whether a lane number equals REAL `r` as `values_equal` compares them
// (the number converted to double).
bool DistinctSet::lane_has_equal_real(double r) const noexcept {
  if (lane_values_.empty() || std::isnan(r)) return false;
  constexpr double kExact = 9007199254740992.0;  // 2^53: below it a double names at most one integer
  // Below 2^53 one lookup decides: 3.0 looks up 3, while 2.5 is no integer and fails at once. From
  // there on several integers can share one double, as 9007199254740993 converts to
  // 9007199254740992.0, so the whole lane is scanned.
  if (std::abs(r) < kExact) return r == std::trunc(r) && lane_has(static_cast<std::int64_t>(r));
  return std::any_of(lane_values_.begin(), lane_values_.end(),
                     [r](std::int64_t v) { return static_cast<double>(v) == r; });
}

void DistinctSet::close_lane() {
  lane_open_ = false;
  for (const std::int64_t v : lane_values_) keys_.insert(Row{sql::Value::integer(v)});
  // Emptied so that size(), which adds both stores, does not count these numbers twice.
  lane_values_ = {};
  lane_slots_ = {};
}

bool DistinctSet::insert(std::span<const sql::Value> row) {
  if (lane_open_) {
    if (const sql::Value* v = one_value_tagged(row, sql::ValueTag::Integer)) return lane_add(v->i64_unchecked());
    // The lane closes before the REAL goes in, so the row set holds the INTEGERs it may equal:
    // after 1, inserting 1.0 finds it and returns false.
    if (one_value_tagged(row, sql::ValueTag::Real)) close_lane();
  }
  if (!needs_key(row)) {
    bool added = false;
    keys_.find_or_add(row, added);
    return added;
  }
  return !keys_.insert(build_group_key(row, collations_));
}

bool DistinctSet::contains(std::span<const sql::Value> row) const {
  if (lane_open_) {
    if (const sql::Value* v = one_value_tagged(row, sql::ValueTag::Integer)) return lane_has(v->i64_unchecked());
    // A const probe cannot close the lane, so a REAL is compared with the lane's numbers in place;
    // a miss goes on to the row set.
    if (const sql::Value* v = one_value_tagged(row, sql::ValueTag::Real); v && lane_has_equal_real(v->real_unchecked()))
      return true;
  }
  if (keys_.empty()) return false;
  if (!needs_key(row)) return keys_.find(row).has_value();
  const Row key = build_group_key(row, collations_);
  return keys_.find(key).has_value();
}

DistinctSet distinct_set_new(std::vector<sql::Collation> collations, std::size_t capacity) {
  return DistinctSet(std::move(collations), capacity);
}

bool distinct_set_insert(DistinctSet& set, std::span<const sql::Value> row) { return set.insert(row); }

bool distinct_set_contains(const DistinctSet& set, std::span<const sql::Value> row) { return set.contains(row); }

// ---- row vectors ----------------------------------------------------------------

Result<std::vector<Row>, sql::SqlError> clone_rows(std::span<const Row> rows, const CancelToken* cancel) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    VIDU_TRY(poll_row(i, cancel));
    out.push_back(rows[i]);
  }
  VIDU_TRY(sql::poll_token(cancel));
  return out;
}

void reserve_more(std::vector<Row>& rows, std::size_t extra) {
  const std::size_t need = rows.size() + extra;
  if (need > rows.capacity()) rows.reserve(std::max(need, 2 * rows.capacity()));
}

void append_rows(std::vector<Row>& to, std::vector<Row>& from) {
  if (to.empty()) {
    to.swap(from);
  } else {
    reserve_more(to, from.size());
    std::move(from.begin(), from.end(), std::back_inserter(to));
  }
  // Moving the elements out leaves `from` with its old row count, so it must be cleared to end up
  // empty.
  from.clear();
}

void extend_with_clones(Row& row, std::span<const sql::Value> values) { row.insert(row.end(), values.begin(), values.end()); }

}  // namespace viduvurar::exec
