/*
 * Converts constants into bounds on encoded index keys and turns a prefix plus bounds into the key
 * spans a walk visits. coerce_key_bound adapts a constant to the column type, or refuses it when
 * no key bound can express the comparison. range_key_spans builds the ascending spans;
 * value_order_key_spans and index_walk_spans rearrange them and add a NULL span, while
 * descending_key_spans gives them upper ends for walking backwards. The span functions encode
 * bound values as they are, so conversion has to come first.
 */
#include "sql/plan/key_bound.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "sql/convert/cast.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/evaluator.hpp"

namespace viduvurar::plan {

namespace {

using I64 = std::int64_t;
constexpr I64 kMin = std::numeric_limits<I64>::min();
constexpr I64 kMax = std::numeric_limits<I64>::max();

// The smallest 64-bit integer whose conversion to REAL is at least v
// (`strict`: greater than v), or nothing. The conversion is monotone, so a
// binary search over the whole range finds it.
std::optional<I64> smallest_integer_at_least(double v, bool strict) {
  auto holds = [&](I64 t) {
    const double d = static_cast<double>(t);
    return strict ? d > v : d >= v;
  };
  // Conversion is monotone, so if the largest integer fails, no integer passes; v = 1e19 ends
  // here.
  if (!holds(kMax)) return std::nullopt;
  if (holds(kMin)) return kMin;
  I64 lo = kMin, hi = kMax;  // holds(lo) false, holds(hi) true
  // The distance between the ends can reach 2^64 - 1, which overflows 64 bits signed, hence the
  // 128-bit arithmetic.
  while (static_cast<__int128>(hi) - lo > 1) {
    const I64 mid = static_cast<I64>((static_cast<__int128>(hi) + lo) / 2);
    (holds(mid) ? hi : lo) = mid;
  }
  return hi;
}

I64 saturating_integer(double v) {
  // Converting an out-of-range double to an integer is undefined, so values from 2^63 up and below
  // -2^63 are clamped before the cast.
  if (v >= 9223372036854775808.0) return kMax;
  if (v < -9223372036854775808.0) return kMin;
  return static_cast<I64>(v);
}

// Restates a REAL constant as an INTEGER one that admits the same integers. `a < 2.5` becomes `a <
// 3` and `a > 2.5` becomes `a >= 3`; `a <= 2.0` takes the smallest integer above 2 and becomes `a
// < 3`. NaN and the infinities give no bound.
std::optional<KeyBound> integer_column_bound(BinOp op, const Value& value) {
  if (value.tag() == sql::ValueTag::Integer) return KeyBound{op, value};
  if (value.tag() != sql::ValueTag::Real) return std::nullopt;
  const double v = value.as_real();
  if (!std::isfinite(v)) return std::nullopt;
  switch (op) {
    case BinOp::Eq: {
      const I64 n = saturating_integer(v);
      if (static_cast<double>(n) != v) return std::nullopt;
      // Beyond 2^53 neighbouring integers can convert to the same REAL, and one key could not
      // stand for them: for 9007199254740992.0, n + 1 also rounds to it, so no bound is given. The
      // kMin and kMax tests keep n - 1 and n + 1 from overflowing.
      if (n != kMin && static_cast<double>(n - 1) == v) return std::nullopt;
      if (n != kMax && static_cast<double>(n + 1) == v) return std::nullopt;
      return KeyBound{BinOp::Eq, Value::integer(n)};
    }
    case BinOp::Lt:
    case BinOp::GtEq: {
      const auto t = smallest_integer_at_least(v, false);
      if (!t) return std::nullopt;
      return KeyBound{op, Value::integer(*t)};
    }
    case BinOp::Gt:
    case BinOp::LtEq: {
      const auto t = smallest_integer_at_least(v, true);
      if (!t) return std::nullopt;
      return KeyBound{op == BinOp::Gt ? BinOp::GtEq : BinOp::Lt, Value::integer(*t)};
    }
    default:
      return std::nullopt;
  }
}

std::optional<KeyBound> real_column_bound(BinOp op, const Value& value) {
  double v;
  if (value.tag() == sql::ValueTag::Integer)
    v = static_cast<double>(value.as_int());
  else if (value.tag() == sql::ValueTag::Real)
    v = value.as_real();
  else
    return std::nullopt;
  if (std::isnan(v)) return std::nullopt;
  // The zeros compare equal but have separate keys, with -0.0 first, so a bound at zero must keep
  // both on the same side: `<` stops before -0.0, `<=` includes 0.0.
  if (v != 0.0) return KeyBound{op, Value::real(v)};
  switch (op) {
    case BinOp::Lt: return KeyBound{BinOp::Lt, Value::real(-0.0)};
    case BinOp::Gt: return KeyBound{BinOp::Gt, Value::real(0.0)};
    case BinOp::LtEq: return KeyBound{BinOp::LtEq, Value::real(0.0)};
    case BinOp::GtEq: return KeyBound{BinOp::GtEq, Value::real(-0.0)};
    default: return std::nullopt;  // Eq: the two zeros are different keys
  }
}

}  // namespace

bool path_expresses_where(const AccessPath& path) noexcept {
  if (const auto* r = std::get_if<PrimaryKeyRange>(&path)) return r->exact;
  if (const auto* i = std::get_if<IndexScan>(&path)) return i->exact;
  return false;
}

// For moving the constant to the right: `5 < a` is `a > 5`. Equality reads the same both ways.
BinOp mirror_comparison(BinOp op) noexcept {
  switch (op) {
    case BinOp::Lt: return BinOp::Gt;
    case BinOp::Gt: return BinOp::Lt;
    case BinOp::LtEq: return BinOp::GtEq;
    case BinOp::GtEq: return BinOp::LtEq;
    default: return op;
  }
}

// For `a > 3 AND a >= 7` the key of 7 wins. A strict bound yields the same key as a non-strict
// one, so the start may fall on entries equal to it.
std::optional<ByteBuffer> largest_lower_bound_key(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds) {
  std::optional<ByteBuffer> best;
  ByteBuffer key;
  for (const KeyBound& b : bounds) {
    if (!is_lower_bound(b.op)) continue;
    key = prefix;
    sql::encode_key_value(b.value, key);
    // Lexicographic byte order puts a proper prefix first.
    if (!best || !std::lexicographical_compare(key.begin(), key.end(), best->begin(), best->end())) best = key;
  }
  return best;
}

// NaN keys take part only when each bound is REAL and non-strict; one strict bound excludes them.
// The empty test is needed because all_of is true for no bounds.
bool bounds_hold_nan_keys(const std::vector<KeyBound>& bounds) noexcept {
  if (bounds.empty()) return false;
  return std::all_of(bounds.begin(), bounds.end(), [](const KeyBound& b) {
    return b.value.tag() == sql::ValueTag::Real && (b.op == BinOp::LtEq || b.op == BinOp::GtEq);
  });
}

ByteBuffer range_start_key(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds) {
  if (auto lower = largest_lower_bound_key(prefix, bounds)) return std::move(*lower);
  ByteBuffer start = prefix;
  // With REAL upper bounds alone, starting at the bare prefix would run through the NaN keys below
  // -infinity, so the start moves to -infinity's key.
  const bool real = !bounds.empty() && std::all_of(bounds.begin(), bounds.end(), [](const KeyBound& b) {
    return b.value.tag() == sql::ValueTag::Real;
  });
  if (real) sql::encode_key_value(Value::real(-std::numeric_limits<double>::infinity()), start);
  return start;
}

// Gives one span, or three when NaN keys belong to the result; the functions that reorder spans
// recognise the latter by the size of 3.
KeySpans range_key_spans(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds) {
  KeySpans out;
  out.prefix_size = prefix.size();
  const bool nan_keys = bounds_hold_nan_keys(bounds);
  if (nan_keys) {
    // The NaNs below -infinity are the first REAL keys.
    ByteBuffer below = prefix;
    below.push_back(static_cast<std::uint8_t>(sql::KeyTag::Real));
    out.spans.push_back(KeySpan{std::move(below), true, false, false, std::nullopt});
  }
  out.spans.push_back(KeySpan{range_start_key(prefix, bounds), false, false, false, std::nullopt});
  if (nan_keys) {
    // The smallest NaN above +infinity: the key after +infinity's.
    ByteBuffer above = prefix;
    sql::encode_key_value(Value::real(std::bit_cast<double>(std::uint64_t{0x7FF0000000000001})), above);
    out.spans.push_back(KeySpan{std::move(above), true, true, false, std::nullopt});
  }
  return out;
}

KeySpans value_order_key_spans(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds) {
  KeySpans out = range_key_spans(prefix, bounds);
  // [NaNs below, range, NaNs above] -> [range, NaNs below, NaNs above].
  if (out.spans.size() == 3) std::swap(out.spans[0], out.spans[1]);
  return out;
}

KeySpans index_walk_spans(const IndexScan& path) {
  KeySpans out = value_order_key_spans(path.prefix, path.bounds);
  if (path.null_keys == NullKeys::InKeyOrder) return out;
  KeySpan nulls{path.prefix, false, false, true, std::nullopt};
  if (path.null_keys == NullKeys::First) out.spans.insert(out.spans.begin(), std::move(nulls));
  else out.spans.push_back(std::move(nulls));
  return out;
}

// Gives the first key above every key that starts with `key`: bytes 12 FF FF become 13. An empty
// key or one made of FF bytes has no such successor.
std::optional<ByteBuffer> key_successor(ByteBuffer key) {
  while (!key.empty() && key.back() == 0xFF) key.pop_back();
  if (key.empty()) return std::nullopt;
  ++key.back();
  return key;
}

// Finds the exclusive upper end of a backward walk, the smallest among the prefix's end and the
// upper bounds. `a < 10` ends at 10's key, while `a <= 7` ends at the successor of 7's key so that
// entries starting with it stay inside; given both, the latter wins. Nothing means no upper end.
std::optional<ByteBuffer> backward_start_key(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds) {
  std::optional<ByteBuffer> best = key_successor(prefix);
  for (const KeyBound& b : bounds) {
    if (!is_upper_bound(b.op)) continue;
    ByteBuffer key = prefix;
    sql::encode_key_value(b.value, key);
    std::optional<ByteBuffer> start =
        b.op == BinOp::Lt ? std::optional<ByteBuffer>(std::move(key)) : key_successor(std::move(key));
    if (start && (!best || std::lexicographical_compare(start->begin(), start->end(), best->begin(), best->end())))
      best = std::move(start);
  }
  return best;
}

// Two non-strict REAL bounds make bounds_hold_nan_keys true, so the resulting spans take in the
// NaN keys besides the range from -infinity to +infinity.
std::vector<KeyBound> every_real_bounds() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return {KeyBound{BinOp::GtEq, Value::real(-kInf)}, KeyBound{BinOp::LtEq, Value::real(kInf)}};
}

KeySpans descending_key_spans(const ByteBuffer& prefix, const std::vector<KeyBound>& bounds, NullKeys nulls) {
  KeySpans out = range_key_spans(prefix, bounds);
  for (KeySpan& span : out.spans) {
    if (!span.nan_keys) {
      span.below = backward_start_key(prefix, bounds);
    } else if (span.above_infinity) {
      span.below = key_successor(prefix);
    } else {
      // The NaNs below -infinity end where -infinity's keys begin.
      ByteBuffer below = prefix;
      sql::encode_key_value(Value::real(-std::numeric_limits<double>::infinity()), below);
      span.below = std::move(below);
    }
  }
  // [NaNs below, range, NaNs above] -> [NaNs above, NaNs below, range].
  if (out.spans.size() == 3) std::rotate(out.spans.begin(), out.spans.begin() + 2, out.spans.end());
  if (nulls != NullKeys::InKeyOrder) {
    // The NULL span ends just past the keys that begin with the prefix and the Null tag, which
    // keeps the non-NULL keys after them out of it.
    ByteBuffer after_nulls = prefix;
    after_nulls.push_back(static_cast<std::uint8_t>(sql::KeyTag::Null));
    KeySpan span{prefix, false, false, true, key_successor(std::move(after_nulls))};
    if (nulls == NullKeys::First) out.spans.insert(out.spans.begin(), std::move(span));
    else out.spans.push_back(std::move(span));
  }
  return out;
}

KeySpans index_walk_back_spans(const IndexScan& path) {
  return descending_key_spans(path.prefix, path.bounds, path.null_keys);
}

KeySpans single_key_span(const ByteBuffer& seek) {
  KeySpans out;
  out.prefix_size = seek.size();
  out.spans.push_back(KeySpan{seek, false, false, false, std::nullopt});
  return out;
}

std::optional<KeyBound> coerce_key_bound(sql::DataType column, BinOp op, const Value& value) {
  if (eval::value_contains_interval(value)) return std::nullopt;
  switch (column.tag) {
    case sql::ValueTag::Integer: return integer_column_bound(op, value);
    case sql::ValueTag::Real: return real_column_bound(op, value);
    // A VECTOR key's bytes keep equality but not the value order (floats are
    // stored as their little-endian bits), so only = can seek.
    case sql::ValueTag::Vector:
      if (op != BinOp::Eq) return std::nullopt;
      break;
    // A TEXT constant compared with a date or time column is converted the
    // way the comparison converts it on every row (coerce_value, a pure
    // function of the text): the bound is that value. A text that does not
    // convert bounds nothing, so the comparison keeps its own outcome.
    case sql::ValueTag::Time:
    case sql::ValueTag::Date:
    case sql::ValueTag::Timestamp:
      if (value.tag() == sql::ValueTag::Text) {
        auto converted = sql::coerce_value(value, column);
        if (!converted || !(sql::type_of(*converted) == column)) return std::nullopt;
        return KeyBound{op, std::move(*converted)};
      }
      break;
    default: break;
  }
  // INTEGER and REAL columns returned above, so a number here meets a column of another type; a
  // NULL constant satisfies no ordinary comparison and so offers no range.
  if (value.tag() == sql::ValueTag::Null || value.tag() == sql::ValueTag::Integer ||
      value.tag() == sql::ValueTag::Real)
    return std::nullopt;
  if (!(sql::type_of(value) == column)) return std::nullopt;
  return KeyBound{op, value};
}

}  // namespace viduvurar::plan
