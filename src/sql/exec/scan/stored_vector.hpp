// A VECTOR cell of a stored record read in place: where a column's cell sits
// in the record, and the components of one row's cell without building a
// value for it (also together with a number test on another cell of the
// row, in one pass over the record), and a number test decided at the fixed
// offset its cell has in rows laid out alike.
//
// A stored vector cell's payload is its component count (2 bytes, little
// endian) followed by that many little-endian floats. Only a cell that is
// exactly a VECTOR of the expected dimension is read in place; anything else
// (a record older than the column, a damaged cell, another type, another
// dimension) answers nullptr, and the caller takes the evaluator, which
// gives that row's value or error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/bytes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/vector_distance.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"

namespace viduvurar::exec {

// The distance a vector operator computes (<->, <#>, <=>); any other
// operator is taken for <=>, so callers test with is_vector_distance first.
inline bool is_vector_distance(sql::BinOp op) noexcept {
  return op == sql::BinOp::VectorL2 || op == sql::BinOp::VectorInner || op == sql::BinOp::VectorCosine;
}
inline eval::VectorDistanceKind vector_distance_kind(sql::BinOp op) noexcept {
  return op == sql::BinOp::VectorL2      ? eval::VectorDistanceKind::L2
         : op == sql::BinOp::VectorInner ? eval::VectorDistanceKind::Inner
                                         : eval::VectorDistanceKind::Cosine;
}

// The record position of the stored column `column`; none for a generated
// column (it has no cell).
inline std::optional<std::size_t> stored_vector_position(const sql::TableSchema& table, std::uint16_t column) {
  const plan::StoredCells cells = plan::stored_cells(table);
  for (std::size_t i = 0; i < cells.slots.size(); ++i) {
    if (cells.slots[i] == column) return cells.positions[i];
  }
  return std::nullopt;
}

// The payload of a cell (its tag and payload) when it is a stored VECTOR of
// `dimension` components, else nullptr.
[[gnu::always_inline]] inline const std::uint8_t* vector_cell_payload(std::uint8_t tag, ByteView payload,
                                                                      std::size_t dimension) noexcept {
  if (tag != static_cast<std::uint8_t>(sql::KeyTag::Vector) || payload.size() < 2) return nullptr;
  const std::size_t n = load_le16(payload.data());
  if (n != dimension || payload.size() < 2 + 4 * n) return nullptr;
  return payload.data();
}

// The payload of the cell at record position `position` when it is a stored
// VECTOR of `dimension` components (they start 2 bytes in), else nullptr;
// `null` is set for a NULL cell.
[[gnu::always_inline]] inline const std::uint8_t* stored_vector_payload(ByteView record, std::size_t position,
                                                                        std::size_t dimension, bool& null) noexcept {
  null = false;
  std::uint8_t tag = 0;
  ByteView payload;
  switch (sql::locate_column_at(record, position, tag, payload)) {
    case sql::CellAt::Null: null = true; return nullptr;
    case sql::CellAt::Found: break;
    default: return nullptr;
  }
  return vector_cell_payload(tag, payload, dimension);
}

// Where a record stands after its number test: the test's verdict on the
// row's cells, as decide_number_cells gives it, with the offset of the
// tested cell (`pos`) and, when the vector's column comes before the tested
// one, of the vector cell (`vector_at`). The vector's column is the record
// position `position`; the same column for both is Undecided.
struct TestedRecord {
  CellVerdict verdict = CellVerdict::Undecided;
  std::size_t count = 0;  // stored positions
  std::size_t pos = 0;
  std::size_t vector_at = 0;
};
[[gnu::always_inline]] inline TestedRecord tested_record(const NumberCellTest& test, ByteView record,
                                                         std::size_t position) noexcept {
  TestedRecord out;
  const std::size_t size = record.size();
  if (size < 2) return out;
  const std::uint16_t raw = load_le16(record.data());
  const std::size_t count = raw & 0x7FFF;
  if ((raw & sql::kCompactFlag) == 0 || test.position >= count || test.position == position) return out;
  std::size_t pos = 2 + (count + 7) / 8;
  if (size < pos) return out;
  std::size_t vector_at = 0;  // the vector cell's offset, once passed
  if (position < test.position) {
    if (!skip_record_cells(record, pos, 0, position)) return out;
    vector_at = pos;
    if (!skip_record_cells(record, pos, position, test.position)) return out;
  } else if (!skip_record_cells(record, pos, 0, test.position)) {
    return out;
  }
  out.verdict = sql::record_position_is_null(record, test.position) ? CellVerdict::Fails
                                                                      : number_cell_verdict(test, record, pos);
  out.count = count;
  out.pos = pos;
  out.vector_at = vector_at;
  return out;
}

// Where a cell starts in records laid out as a reference record up to it:
// the same header word (stored positions, compact) and every cell before
// it non-NULL and of the reference's fixed-width tag, so that the cell
// starts where it starts in the reference. matches() checks a record for
// that layout (and that it holds `tail` bytes from the cell on), without
// passing its cells one by one.
class FixedPrefix {
 public:
  static constexpr std::size_t kMaxBefore = 8;  // cells before the one sought, at most

  // None when the reference stores no cell at `position` after such cells
  // only (or `position` is 64 or more, or more than kMaxBefore cells precede it).
  static std::optional<FixedPrefix> of(ByteView reference, std::size_t position, std::size_t tail) noexcept {
    const std::uint8_t* r = reference.data();
    const std::size_t size = reference.size();
    if (size < 2 || position >= 64 || position > kMaxBefore) return std::nullopt;
    const std::uint16_t raw = load_le16(r);
    const std::size_t count = raw & 0x7FFF;
    if ((raw & sql::kCompactFlag) == 0 || position >= count) return std::nullopt;
    FixedPrefix f;
    f.header_ = raw;
    std::size_t pos = 2 + (count + 7) / 8;
    for (std::size_t p = 0; p < position; ++p) {
      if (pos >= size || sql::record_position_is_null(reference, p) || !sql::is_fixed_width_tag(r[pos]))
        return std::nullopt;
      f.tag_at_[p] = static_cast<std::uint16_t>(pos);
      f.tag_[p] = r[pos];
      pos += 1 + sql::fixed_width_of(r[pos]);
    }
    if (pos > 0xFFFF) return std::nullopt;
    f.before_ = position;
    f.offset_ = pos;
    // The bitmap's first eight bytes are read as one word (bytes after it
    // belong to the record too): at least that much, and the tail.
    f.min_size_ = std::max<std::size_t>(pos + tail, 10);
    f.prefix_nulls_ = (std::uint64_t{1} << position) - 1;
    f.cell_null_ = std::uint64_t{1} << position;
    return f;
  }

  std::size_t offset() const noexcept { return offset_; }  // the cell's tag

  // Whether `record` is laid out so; `null` set when its cell is NULL.
  [[gnu::always_inline]] bool matches(ByteView record, bool& null) const noexcept {
    const std::uint8_t* r = record.data();
    if (record.size() < min_size_ || load_le16(r) != header_) return false;
    const std::uint64_t nulls = load_le64(r + 2);
    if (nulls & prefix_nulls_) return false;
    for (std::size_t p = 0; p < before_; ++p)
      if (r[tag_at_[p]] != tag_[p]) return false;
    null = (nulls & cell_null_) != 0;
    return true;
  }

 private:
  std::uint16_t header_ = 0;
  std::size_t before_ = 0;
  std::size_t offset_ = 0;
  std::size_t min_size_ = 0;
  std::uint64_t prefix_nulls_ = 0, cell_null_ = 0;
  std::uint16_t tag_at_[kMaxBefore] = {};
  std::uint8_t tag_[kMaxBefore] = {};
};

// A number test's verdict read at the tested cell's fixed offset
// (FixedPrefix). A record of another layout, and a cell the test does not
// decide plainly, is Undecided, and the caller asks tested_record. Where
// the verdict is Fails or Holds it is tested_record's verdict of that record.
class FixedOffsetTest {
 public:
  // None when the reference has another layout or the test another form
  // (the vector's own column).
  static std::optional<FixedOffsetTest> of(const NumberCellTest& test, ByteView reference,
                                           std::size_t vector_position) noexcept {
    if (test.position == vector_position) return std::nullopt;
    // The tested cell: a tag and eight bytes.
    const std::optional<FixedPrefix> prefix = FixedPrefix::of(reference, test.position, 9);
    if (!prefix) return std::nullopt;
    FixedOffsetTest f;
    f.test_ = test;
    f.prefix_ = *prefix;
    // A plain INTEGER comparison as a range test: `cell op constant` holds
    // exactly for the cells in the range (outside it for NotEq).
    if (test.integer_cells && test.arith == NumberCellTest::Arith::None) {
      constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
      constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
      const std::int64_t c = test.integer;
      f.ranged_ = true;
      switch (test.op) {
        case sql::BinOp::Eq: f.low_ = f.high_ = c; break;
        case sql::BinOp::NotEq: f.low_ = f.high_ = c; f.outside_ = true; break;
        case sql::BinOp::Lt: f.low_ = kMin; f.high_ = c; f.open_high_ = true; break;
        case sql::BinOp::LtEq: f.low_ = kMin; f.high_ = c; break;
        case sql::BinOp::Gt: f.low_ = c; f.high_ = kMax; f.open_low_ = true; break;
        default: f.low_ = c; f.high_ = kMax; break;  // GtEq
      }
    }
    return f;
  }

  [[gnu::always_inline]] CellVerdict verdict(ByteView record) const noexcept {
    constexpr std::uint8_t kIntegerTag = static_cast<std::uint8_t>(sql::KeyTag::Integer);
    bool null = false;
    if (!prefix_.matches(record, null)) return CellVerdict::Undecided;
    if (null) return CellVerdict::Fails;
    const std::uint8_t* r = record.data();
    const std::size_t at = prefix_.offset();
    if (ranged_ && r[at] == kIntegerTag) {
      const auto v = static_cast<std::int64_t>(load_le64(r + at + 1));
      const bool inside = (open_low_ ? v > low_ : v >= low_) & (open_high_ ? v < high_ : v <= high_);
      return inside != outside_ ? CellVerdict::Holds : CellVerdict::Fails;
    }
    return number_cell_verdict(test_, record, at);
  }

 private:
  NumberCellTest test_;
  FixedPrefix prefix_;
  bool ranged_ = false, outside_ = false, open_low_ = false, open_high_ = false;
  std::int64_t low_ = 0, high_ = 0;
};

// A stored VECTOR cell read at its fixed offset (FixedPrefix): payload()
// gives what stored_vector_payload gives a record of that layout whose cell
// is a vector of the dimension, and nullptr for any other record (the
// caller asks stored_vector_payload, which also tells a NULL).
class FixedVectorCell {
 public:
  static std::optional<FixedVectorCell> of(ByteView reference, std::size_t position, std::size_t dimension) noexcept {
    if (dimension > 0xFFFF) return std::nullopt;
    // A tag, a u32 length, the component count and the components.
    const std::optional<FixedPrefix> prefix = FixedPrefix::of(reference, position, 7 + 4 * dimension);
    if (!prefix) return std::nullopt;
    FixedVectorCell f;
    f.prefix_ = *prefix;
    f.dimension_ = dimension;
    return f;
  }

  [[gnu::always_inline]] const std::uint8_t* payload(ByteView record) const noexcept {
    bool null = false;
    if (!prefix_.matches(record, null) || null) return nullptr;
    const std::uint8_t* r = record.data();
    const std::size_t at = prefix_.offset();
    const std::size_t len = load_le32(r + at + 1);
    if (r[at] != static_cast<std::uint8_t>(sql::KeyTag::Vector) || len > record.size() - at - 5 ||
        len < 2 + 4 * dimension_ || load_le16(r + at + 5) != dimension_)
      return nullptr;
    return r + at + 5;
  }

 private:
  FixedPrefix prefix_;
  std::size_t dimension_ = 0;
};

// A row under one number test (the WHERE) and its stored vector, read in one
// pass over the record's cells: the verdict decide_number_cells gives the
// test, and where it holds, `payload` and `null` as stored_vector_payload
// sets them (nullptr when the test does not hold). The vector's column may
// come before or after the tested one; the same column for both is
// Undecided, as is anything decide_number_cells leaves undecided.
[[gnu::always_inline]] inline CellVerdict tested_vector_payload(const NumberCellTest& test, ByteView record,
                                                                std::size_t position, std::size_t dimension,
                                                                const std::uint8_t*& payload, bool& null) noexcept {
  payload = nullptr;
  null = false;
  const TestedRecord t = tested_record(test, record, position);
  if (t.verdict != CellVerdict::Holds) return t.verdict;
  std::size_t pos = t.pos;
  std::size_t vector_at = t.vector_at;
  if (position > test.position) {
    // Past the stored positions the vector is absent; a damaged cell on the
    // way leaves it unread: the caller's general path reads either.
    if (position >= t.count || !skip_record_cells(record, pos, test.position, position)) return t.verdict;
    vector_at = pos;
  }
  if (sql::record_position_is_null(record, position)) {
    null = true;
    return t.verdict;
  }
  std::size_t start = 0, len = 0;
  if (!sql::locate_record_cell(record, vector_at, true, start, len))
    payload = vector_cell_payload(record[vector_at], record.subspan(start, len), dimension);
  return t.verdict;
}

}  // namespace viduvurar::exec
