/*
 * Decides, while a table or index is scanned in key order, whether each key lies in the wanted
 * range, and whether a row's column meets a comparison with constants. Range checks answer Inside,
 * Skip (before the range, go on) or Stop (past it, end the scan), so they rely on keys arriving in
 * ascending order. Row tests first try a quick check of number cells in the raw record, then take
 * the column from the key, the record or its default and compare it in full. For index entries,
 * the table key is rebuilt from the entry's value or its trailing key parts. The functions keep no
 * state between calls, and decoding errors go back to the caller.
 */
#include "sql/exec/scan/scan_keys.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "sql/encoding/key.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/types/compare.hpp"
#include "sql/types/text_util.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::exec {

namespace {

using sql::ValueTag;

// Puts an interval on one microsecond scale by counting a month as 30 days and a day as 24 hours,
// so 1 month equals 30 days. The sum is 128 bits wide because about four million months would
// already overflow 64 bits.
__int128 interval_total(sql::Interval iv) {
  return static_cast<__int128>(iv.months) * 2'592'000'000'000LL + static_cast<__int128>(iv.days) * 86'400'000'000LL +
         iv.micros;
}

// Uses only `<`, so a NaN would come out as Equal. Callers must rule NaN out first, as
// cell_order_against_value does.
template <class T>
CellOrder order_of(T a, T b) {
  return a < b ? CellOrder::Less : (b < a ? CellOrder::Greater : CellOrder::Equal);
}

CellOrder order_of_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // unsigned bytes, then length
  return c < 0 ? CellOrder::Less : (c > 0 ? CellOrder::Greater : CellOrder::Equal);
}

CellOrder from_weak(std::weak_ordering o) {
  return o < 0 ? CellOrder::Less : (o > 0 ? CellOrder::Greater : CellOrder::Equal);
}

bool is_byte_kind(ValueTag t) {
  return t == ValueTag::Text || t == ValueTag::Json || t == ValueTag::Blob || t == ValueTag::Jsonb ||
         t == ValueTag::TsVector || t == ValueTag::TsQuery;
}

// Meant for the tags is_byte_kind accepts; callers check the tag before asking for the bytes.
std::string_view value_bytes(const Value& v) { return v.as_bytes(); }

// The order answer of an operator, or nothing for Eq/NotEq and others.
bool order_holds(BinOp op, CellOrder o) {
  // Unordered matches none of the four operators, so values that cannot be ordered fail `<` and
  // `>=` alike. One of these answers therefore cannot be derived by negating another.
  switch (op) {
    case BinOp::Lt: return o == CellOrder::Less;
    case BinOp::Gt: return o == CellOrder::Greater;
    case BinOp::LtEq: return o == CellOrder::Less || o == CellOrder::Equal;
    case BinOp::GtEq: return o == CellOrder::Equal || o == CellOrder::Greater;
    default: return false;
  }
}

Result<Value, sql::SqlError> key_component(ByteView key, std::size_t key_count, std::size_t key_index) {
  // A single-column key needs only its one part decoded. Parts of a wider key vary in length, so
  // the wanted one is reached by decoding the key's parts in order.
  if (key_count == 1) {
    auto d = VIDU_TRY(sql::decode_key_value(key));
    return std::move(d.value);
  }
  auto values = VIDU_TRY(sql::decode_key_values(key, key_count));
  VIDU_ASSERT(key_index < values.size(), "key component index beyond the decoded key");
  return std::move(values[key_index]);
}

// Key component or record-cell value of a test; `cell` receives the record
// cell when the column is stored there and present.
template <class Test>
Result<std::optional<Value>, sql::SqlError> column_value_or_cell(const Test& test, ByteView key, ByteView record,
                                                                 std::optional<sql::ValueRef>& cell) {
  // The result has two shapes. A returned Value is the column itself, from the key or from the
  // default; an empty optional means `cell` has been set and must be read instead. Callers
  // dereference `cell` only in the second case.
  if (test.on_key) return std::optional<Value>(VIDU_TRY(key_component(key, test.key_count, test.key_index)));
  auto c = VIDU_TRY(sql::decode_column_at(record, test.record_position));
  // A record may lack the column altogether. It then reads as the column's default, or as NULL
  // when there is none, and not as an error.
  if (!c) return std::optional<Value>(test.missing_default ? *test.missing_default : Value::null());
  cell = *c;
  return std::optional<Value>();
}

std::weak_ordering range_order(const Value& a, const Value& b) {
  if (a.tag() == ValueTag::Array && b.tag() == ValueTag::Array) return sql::compare_values(a, b);
  return sql::rank_value_types(a, b);
}

}  // namespace

bool filter_passes(const Value& v) noexcept {
  // Turns the result of a condition into keep or drop: NULL drops the row just as false and
  // integer 0 do.
  switch (v.tag()) {
    case ValueTag::Null: return false;
    case ValueTag::Boolean:
    case ValueTag::Integer: return v.i64_unchecked() != 0;
    default: return true;
  }
}

std::optional<ByteBuffer> encode_bound_key(const ByteBuffer& prefix, const std::vector<RangeCondition>& conditions) {
  return plan::largest_lower_bound_key(prefix, conditions);
}

namespace {

// A NULL or REAL NaN key part is no key of a range: NULLs (below every
// value) and NaNs below -infinity come before the range (passed over), NaNs
// above +infinity after it (the end). A range whose bounds hold NaNs visits
// them in spans of their own.
std::optional<KeyRangeVerdict> unranged_key_verdict(const Value& v) noexcept {
  if (v.is_null()) return KeyRangeVerdict::Skip;
  if (v.tag() != ValueTag::Real || !std::isnan(v.as_real())) return std::nullopt;
  // The sign bit tells the two groups of NaN apart: set means below -infinity, with the range
  // still ahead; clear means above +infinity, with the range already passed.
  return std::signbit(v.as_real()) ? KeyRangeVerdict::Skip : KeyRangeVerdict::Stop;
}

}  // namespace

namespace {

// The verdict of the first condition a key fails, `rank(bound)` ordering
// the key against a condition's value.
template <class Rank>
KeyRangeVerdict first_failing(const std::vector<RangeCondition>& conditions, Rank&& rank) noexcept {
  // Conditions are tried in list order and the first failure decides. With `>= 10` and `< 20`, key
  // 5 fails the lower bound and gives Skip, 10 gives Inside, and 20 fails the upper bound and
  // gives Stop. An operator other than these four never fails a key.
  for (const RangeCondition& c : conditions) {
    const std::weak_ordering o = rank(c.value);
    const bool fails = (c.op == BinOp::Lt && o >= 0) || (c.op == BinOp::LtEq && o > 0) ||
                       (c.op == BinOp::Gt && o <= 0) || (c.op == BinOp::GtEq && o < 0);
    if (fails) return plan::is_upper_bound(c.op) ? KeyRangeVerdict::Stop : KeyRangeVerdict::Skip;
  }
  return KeyRangeVerdict::Inside;
}

}  // namespace

KeyRangeVerdict first_failing_bound(const Value& v, const std::vector<RangeCondition>& conditions) noexcept {
  // This test must precede the NULL and NaN check: without conditions there is no range, and NULL
  // keys belong to the scan like all others.
  if (conditions.empty()) return KeyRangeVerdict::Inside;
  if (const auto unranged = unranged_key_verdict(v)) return *unranged;
  return first_failing(conditions, [&](const Value& bound) { return sql::rank_value_types(v, bound); });
}

// Judges the first index column after the `prefix_columns` leading ones, which the caller has
// already matched. Here every condition is evaluated before answering, unlike in first_failing.
Result<KeyRangeVerdict, sql::SqlError> check_key_range(ByteView key, std::size_t prefix_columns,
                                                       const std::vector<RangeCondition>& conditions,
                                                       std::size_t index_columns) {
  // When the prefix covers all index columns, no column is left to range over, and whatever
  // follows in the key must not be compared with the bounds.
  if (conditions.empty() || index_columns <= prefix_columns) return KeyRangeVerdict::Inside;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < prefix_columns; ++i) {
    // Parts carry no offsets, so each prefix part is decoded just to learn how many bytes it
    // takes.
    auto d = VIDU_TRY(sql::decode_key_value(key.subspan(pos)));
    pos += d.used;
  }
  auto d = VIDU_TRY(sql::decode_key_value(key.subspan(pos)));
  const Value& v = d.value;
  if (const auto unranged = unranged_key_verdict(v)) return *unranged;
  bool stop = false, skip = false;
  for (const RangeCondition& c : conditions) {
    const auto o = sql::rank_value_types(v, c.value);
    switch (c.op) {
      case BinOp::Lt: stop |= o >= 0; break;
      case BinOp::LtEq: stop |= o > 0; break;
      case BinOp::Gt: skip |= o <= 0; break;
      case BinOp::GtEq: skip |= o < 0; break;
      default: break;
    }
  }
  // Stop outranks Skip: a key beyond an upper bound ends the scan even if it also fails a lower
  // bound, since later keys can only be larger.
  return stop ? KeyRangeVerdict::Stop : (skip ? KeyRangeVerdict::Skip : KeyRangeVerdict::Inside);
}

Result<KeyRangeVerdict, sql::SqlError> primary_key_range_verdict(ByteView key, std::size_t key_columns,
                                                                 const std::vector<RangeCondition>& bounds) {
  // The tag byte is checked as well as the column count, so a single-column key of another type
  // falls through to the general decoding below. The emptiness test has to come before `key[0]`.
  if (key_columns == 1 && !key.empty() && key[0] == static_cast<std::uint8_t>(sql::KeyTag::Integer)) {
    const std::int64_t k = VIDU_TRY(sql::decode_key_int(key.subspan(1))).value;
    // INTEGER bounds (the usual range over an INTEGER key) are compared as
    // numbers, without a Value per key.
    const bool integer_bounds = std::all_of(bounds.begin(), bounds.end(),
                                            [](const RangeCondition& c) { return c.value.is(ValueTag::Integer); });
    // The unchecked read of each bound is valid only because all of them were found to be INTEGER.
    // An empty list also takes this path and gives Inside.
    if (integer_bounds) {
      return first_failing(bounds, [&](const Value& bound) -> std::weak_ordering {
        return k <=> bound.i64_unchecked();
      });
    }
    // A bound of another type, such as REAL 2.5, needs the ranking across types, so the key is
    // wrapped in a Value.
    return first_failing_bound(Value::integer(k), bounds);
  }
  // For a key of several columns, the bounds apply to the first column only.
  const auto values = VIDU_TRY(sql::decode_key_values(key, key_columns));
  return first_failing_bound(values.at(0), bounds);
}

Result<KeyRangeVerdict, sql::SqlError> index_range_verdict(const plan::IndexScan& path, std::size_t index_columns,
                                                           ByteView key) {
  // Keys that share a prefix lie next to each other, so the first one without it ends the scan.
  // The size test keeps std::equal from reading past a short key.
  if (key.size() < path.prefix.size() || !std::equal(path.prefix.begin(), path.prefix.end(), key.begin()))
    return KeyRangeVerdict::Stop;
  return check_key_range(key, path.equality_columns, path.bounds, index_columns);
}

namespace {

// Only the first `prefix_size` bytes of the span's seek key count; whatever follows them there is
// ignored. Both lengths are checked before any byte is compared.
bool in_span_prefix(const plan::KeySpan& span, std::size_t prefix_size, ByteView key) noexcept {
  return key.size() >= prefix_size && span.seek.size() >= prefix_size &&
         std::equal(span.seek.begin(), span.seek.begin() + static_cast<std::ptrdiff_t>(prefix_size), key.begin());
}

}  // namespace

// Inside while the part right after the prefix carries the NULL tag. This is the counterpart of
// the range checks, which pass over NULL keys.
KeyRangeVerdict null_span_verdict(const plan::KeySpan& span, std::size_t prefix_size, ByteView key) noexcept {
  return in_span_prefix(span, prefix_size, key) && key.size() > prefix_size &&
                 key[prefix_size] == static_cast<std::uint8_t>(sql::KeyTag::Null)
             ? KeyRangeVerdict::Inside
             : KeyRangeVerdict::Stop;
}

KeyRangeVerdict nan_span_verdict(const plan::KeySpan& span, std::size_t prefix_size, ByteView key) noexcept {
  if (!in_span_prefix(span, prefix_size, key)) return KeyRangeVerdict::Stop;
  // The NaN test runs first and guards the read of `part[1]`, the byte after the tag. The sign
  // must also match the side of infinity that the span asks for, so each span visits one group of
  // NaNs.
  const ByteView part = key.subspan(prefix_size);
  // A NaN above +infinity is stored with the top bit set (sign bit clear).
  return sql::key_part_is_nan(part) && ((part[1] & 0x80) != 0) == span.above_infinity ? KeyRangeVerdict::Inside
                                                                                       : KeyRangeVerdict::Stop;
}

namespace {

// The length of a key part that the table key takes byte for byte: one of
// a fixed form (NULL, BOOLEAN, the integer forms, REAL, INTERVAL), or a
// TEXT (its escaped bytes up to the terminator, which the encoder writes
// one way only) that is whole and valid UTF-8; none for any other part, or
// a damaged one (whose error the decoder reports).
std::optional<std::size_t> verbatim_part_length(ByteView part) {
  if (part.empty()) return std::nullopt;
  std::size_t n = 0;
  switch (static_cast<sql::KeyTag>(part[0])) {
    case sql::KeyTag::Null: return 1;
    case sql::KeyTag::Text: {
      std::string scratch;
      auto content = sql::decode_escaped_bytes(part.subspan(1), scratch);
      if (!content || !sql::is_valid_utf8(content->value)) return std::nullopt;
      return 1 + content->used;
    }
    // Lengths include the tag byte: a BOOLEAN is the tag plus 1 byte, a REAL the tag plus 8, an
    // INTERVAL the tag plus 16.
    case sql::KeyTag::Boolean: n = 2; break;
    case sql::KeyTag::Real: n = 9; break;
    case sql::KeyTag::Interval: n = 17; break;
    case sql::KeyTag::Integer:
    case sql::KeyTag::Time:
    case sql::KeyTag::Date:
    case sql::KeyTag::Timestamp: {
      // Integer forms vary in length, which has to be worked out from the bytes after the tag; 0
      // means there is no usable form.
      const std::size_t used = sql::key_int_form_length(part.subspan(1));
      if (used == 0) return std::nullopt;
      return 1 + used;
    }
    default: return std::nullopt;
  }
  // A part cut short gives no length, which sends the caller to the decoder instead of copying
  // past the end of the key.
  if (part.size() < n) return std::nullopt;
  return n;
}

}  // namespace

Result<ByteBuffer, sql::SqlError> index_entry_primary_key(ByteView key, ByteView value, bool pk_in_value,
                                                          std::size_t index_columns, std::size_t pk_columns) {
  ByteBuffer out;
  VIDU_TRY(append_index_entry_primary_key(key, value, pk_in_value, index_columns, pk_columns, out));
  return out;
}

// Appends to `out` and keeps what it already holds. Nothing is written before decoding has
// succeeded, so a decoding error leaves the buffer as it was.
Result<void, sql::SqlError> append_index_entry_primary_key(ByteView key, ByteView value, bool pk_in_value,
                                                           std::size_t index_columns, std::size_t pk_columns,
                                                           ByteBuffer& out) {
  // Here the entry's value is itself the encoded table key and is copied whole. An empty value
  // means the key must be taken from the entry's own key.
  if (pk_in_value && !value.empty()) {
    out.insert(out.end(), value.begin(), value.end());
    return {};
  }
  // The entry's primary-key parts were written by the encoder the table's
  // keys use: where every part has a fixed form or is a TEXT, their bytes
  // are the table key as they lie. Other parts are decoded and encoded
  // again.
  std::size_t pos = 0, start = 0;
  bool fixed = pk_columns > 0;
  // The index columns are walked too, because only their lengths show where the primary key
  // starts. With one BOOLEAN index column and one REAL key column, `start` becomes 2 and `pos`
  // ends at 11, so bytes 2 to 10 are copied. One part without a known length ends the walk.
  for (std::size_t i = 0; i < index_columns + pk_columns && fixed; ++i) {
    if (i == index_columns) start = pos;
    const std::optional<std::size_t> n = verbatim_part_length(key.subspan(pos));
    fixed = n.has_value();
    if (fixed) pos += *n;
  }
  if (fixed) {
    out.insert(out.end(), key.begin() + start, key.begin() + pos);
    return {};
  }
  auto values = VIDU_TRY(sql::decode_key_values(key, index_columns + pk_columns));
  VIDU_ASSERT(values.size() >= index_columns, "index key shorter than its columns");
  for (std::size_t i = index_columns; i < values.size(); ++i) sql::encode_key_value(values[i], out);
  return {};
}

bool compare_value_with_constant(const Value& value, BinOp op, const Value& constant) {
  // NULL on either side fails every operator, NotEq included, so a caller must not negate this
  // result to get the opposite test.
  if (value.is_null() || constant.is_null()) return false;
  if (value.tag() == ValueTag::Array && constant.tag() == ValueTag::Array) {
    const auto o = sql::compare_values(value, constant);
    if (op == BinOp::Eq) return o == 0;
    if (op == BinOp::NotEq) return o != 0;
    return order_holds(op, from_weak(o));
  }
  if (op == BinOp::Eq) return sql::values_equal(value, constant);
  if (op == BinOp::NotEq) return !sql::values_equal(value, constant);
  return order_holds(op, from_weak(sql::rank_value_types(value, constant)));
}

Result<bool, sql::SqlError> cell_equals_value(const sql::ValueRef& cell, const Value& value) {
  const ValueTag vt = value.tag();
  switch (cell.tag()) {
    // NULL equals NULL here, unlike in an SQL comparison. compare_cell_with_constant removes NULLs
    // before it calls this function.
    case ValueTag::Null: return vt == ValueTag::Null;
    case ValueTag::Integer:
      if (vt == ValueTag::Integer) return cell.i64() == value.as_int();
      if (vt == ValueTag::Real) return static_cast<double>(cell.i64()) == value.as_real();
      return false;
    case ValueTag::Real:
      if (vt == ValueTag::Real) return cell.real() == value.as_real();
      if (vt == ValueTag::Integer) return cell.real() == static_cast<double>(value.as_int());
      return false;
    case ValueTag::Boolean:
    case ValueTag::Time:
    case ValueTag::Timestamp:
    case ValueTag::Date: return vt == cell.tag() && cell.i64() == value.i64_unchecked();
    case ValueTag::Interval:
      // Totals are compared, not fields, so an interval of 1 month equals one of 30 days.
      return vt == ValueTag::Interval && interval_total(cell.interval()) == interval_total(value.as_interval());
    case ValueTag::Array: {
      if (vt != ValueTag::Array) return false;
      const Value v = VIDU_TRY(sql::to_owned_value(cell));
      return sql::compare_values(v, value) == 0;
    }
    case ValueTag::Vector: {
      const Value v = VIDU_TRY(sql::to_owned_value(cell));
      return sql::values_equal(v, value);
    }
    default:
      // The tags must match as well as the bytes: a TEXT and a BLOB with the same content are not
      // equal.
      if (is_byte_kind(cell.tag())) return vt == cell.tag() && cell.bytes() == value_bytes(value);
      return false;
  }
}

Result<CellOrder, sql::SqlError> cell_order_against_value(const sql::ValueRef& cell, const Value& value) {
  const ValueTag ct = cell.tag(), vt = value.tag();
  if (ct == ValueTag::Null) return vt == ValueTag::Null ? CellOrder::Equal : CellOrder::Unordered;
  if (ct == ValueTag::Array || ct == ValueTag::Vector) {
    if (vt != ct) return CellOrder::Unordered;
    const Value v = VIDU_TRY(sql::to_owned_value(cell));
    return from_weak(ct == ValueTag::Array ? sql::compare_values(v, value) : sql::rank_value_types(v, value));
  }
  // Two integers are compared as integers; going through double would make 9007199254740993 and
  // 9007199254740992 equal.
  if (ct == ValueTag::Integer && vt == ValueTag::Integer) return order_of(cell.i64(), value.as_int());
  if ((ct == ValueTag::Integer || ct == ValueTag::Real) && (vt == ValueTag::Integer || vt == ValueTag::Real)) {
    const double a = ct == ValueTag::Integer ? static_cast<double>(cell.i64()) : cell.real();
    const double b = vt == ValueTag::Integer ? static_cast<double>(value.as_int()) : value.as_real();
    // A NaN is the only value unequal to itself. It has to be caught here because order_of would
    // report it as Equal.
    if (a != a || b != b) return CellOrder::Unordered;
    return order_of(a, b);
  }
  // Mixed number types were handled above, so any tags that still differ have no order. The cases
  // below can then read `value` as the cell's own type.
  if (ct != vt) return CellOrder::Unordered;
  if (is_byte_kind(ct)) return order_of_bytes(cell.bytes(), value_bytes(value));
  switch (ct) {
    case ValueTag::Boolean:
    case ValueTag::Time:
    case ValueTag::Timestamp:
    case ValueTag::Date: return order_of(cell.i64(), value.i64_unchecked());
    case ValueTag::Interval: return order_of(interval_total(cell.interval()), interval_total(value.as_interval()));
    default: return CellOrder::Unordered;
  }
}

Result<bool, sql::SqlError> compare_cell_with_constant(const sql::ValueRef& cell, BinOp op, const Value& constant) {
  if (cell.is_null() || constant.is_null()) return false;
  // Number cells are turned into Values so that they follow the same rules as a column taken from
  // the key or from its default.
  if (cell.tag() == ValueTag::Integer)
    return compare_value_with_constant(Value::integer(cell.i64()), op, constant);
  if (cell.tag() == ValueTag::Real) return compare_value_with_constant(Value::real(cell.real()), op, constant);
  if (op == BinOp::Eq) return cell_equals_value(cell, constant);
  // A cell and constant of different kinds are simply not equal, so NotEq holds for them while the
  // ordering operators below fail.
  if (op == BinOp::NotEq) return !VIDU_TRY(cell_equals_value(cell, constant));
  const CellOrder o = VIDU_TRY(cell_order_against_value(cell, constant));
  return order_holds(op, o);
}

Result<bool, sql::SqlError> test_value_with_offset(const Value& value, const ColumnCompare& test) {
  if (!test.offset) return compare_value_with_constant(value, test.op, test.constant);
  // The arithmetic is applied to the column first and its result is compared. For `10 < column +
  // 5` and a column of 7, the sum is 12 and the test becomes 10 < 12, which holds.
  // `constant_first` keeps the operands in their written order, which matters for operators such
  // as `<`. A NULL result fails in filter_passes.
  const Value r = VIDU_TRY(eval::eval_binary_op(value, test.offset->arith, test.offset->amount, nullptr));
  const Value cmp = test.offset->constant_first ? VIDU_TRY(eval::eval_binary_op(test.constant, test.op, r, nullptr))
                                                : VIDU_TRY(eval::eval_binary_op(r, test.op, test.constant, nullptr));
  return filter_passes(cmp);
}

Result<bool, sql::SqlError> compare_scan_keys(const ColumnCompare& test, ByteView key, ByteView record) {
  if (const std::optional<NumberCellTest> t = NumberCellTest::of(test)) {
    const CellVerdict v = decide_number_cells(std::span<const NumberCellTest>(&*t, 1), record);
    // Undecided is no answer about the row; it only means that the full comparison below has to
    // run.
    if (v != CellVerdict::Undecided) return v == CellVerdict::Holds;
  }
  std::optional<sql::ValueRef> cell;
  auto v = VIDU_TRY(column_value_or_cell(test, key, record, cell));
  if (v) return test_value_with_offset(*v, test);
  // Arithmetic works on a Value, so the cell is copied out of the record only when the test has an
  // offset.
  if (test.offset) return test_value_with_offset(VIDU_TRY(sql::to_owned_value(*cell)), test);
  return compare_cell_with_constant(*cell, test.op, test.constant);
}

Result<bool, sql::SqlError> compare_scan_range(const ColumnBetween& test, ByteView key, ByteView record) {
  // A NULL fails BETWEEN and NOT BETWEEN alike, so only BETWEEN is the AND of its two bounds.
  if (!test.on_key && !test.negated) {
    const std::optional<NumberCellTest> low = NumberCellTest::make(test.record_position, BinOp::GtEq, test.low);
    const std::optional<NumberCellTest> high = NumberCellTest::make(test.record_position, BinOp::LtEq, test.high);
    // Both bounds must be usable as number tests; if either is not, the whole range goes through
    // the general comparison.
    if (low && high) {
      const NumberCellTest both[] = {*low, *high};
      const CellVerdict v = decide_number_cells(both, record);
      if (v != CellVerdict::Undecided) return v == CellVerdict::Holds;
    }
  }
  std::optional<sql::ValueRef> cell;
  auto v = VIDU_TRY(column_value_or_cell(test, key, record, cell));
  bool in_range;
  if (v) {
    // NULL must leave here: further down it would count as out of range, and the final line would
    // turn that into a match for NOT BETWEEN.
    if (v->is_null()) return false;
    in_range = !test.low.is_null() && range_order(*v, test.low) >= 0 && !test.high.is_null() &&
               range_order(*v, test.high) <= 0;
  } else {
    if (cell->is_null()) return false;
    const bool lo = VIDU_TRY(compare_cell_with_constant(*cell, BinOp::GtEq, test.low));
    const bool hi = VIDU_TRY(compare_cell_with_constant(*cell, BinOp::LtEq, test.high));
    in_range = lo && hi;
  }
  // Flips the answer for NOT BETWEEN: with bounds 3 and 7, the value 9 is out of range, so it
  // fails BETWEEN and passes NOT BETWEEN.
  return in_range != test.negated;
}

}  // namespace viduvurar::exec
