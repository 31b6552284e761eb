/*
 * Orders any two values by the rank of their kinds first and by content within a rank.
 * compare_impl serves both compare_values and compare_values_total, with a flag that chooses
 * whether mixed numbers compare as doubles or by exact value. rank_value_types is a separate path
 * that orders intervals by field instead of by length. Arrays recurse under the rule they were
 * entered with: compare_lists passes the flag down, while compare_value_lists goes back to
 * rank_value_types.
 */
#include "sql/types/compare.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace viduvurar::sql {
namespace {

using std::weak_ordering;

// Cross-kind rank: NULL, BOOLEAN, numbers, TIME, DATE, TIMESTAMP, INTERVAL,
// JSON, JSONB, TSVECTOR, TSQUERY, ARRAY, VECTOR, TEXT, BLOB.
constexpr std::uint8_t kRank[kValueTagCount] = {
    /*Null*/ 0,     /*Integer*/ 2,  /*Real*/ 2,      /*Text*/ 13,    /*Blob*/ 14, /*Boolean*/ 1,
    /*Time*/ 3,     /*Date*/ 4,     /*Timestamp*/ 5, /*Interval*/ 6, /*Json*/ 7,  /*Jsonb*/ 8,
    /*TsVector*/ 9, /*TsQuery*/ 10, /*Array*/ 11,    /*Vector*/ 12};

std::uint8_t rank(ValueTag t) noexcept { return kRank[static_cast<int>(t)]; }

template <class T>
weak_ordering cmp(T a, T b) noexcept {
  return a < b ? weak_ordering::less : (b < a ? weak_ordering::greater : weak_ordering::equivalent);
}

weak_ordering to_weak(std::partial_ordering p) noexcept {
  if (p < 0) return weak_ordering::less;
  if (p > 0) return weak_ordering::greater;
  return weak_ordering::equivalent;  // equal, or unordered (NaN)
}

weak_ordering compare_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // unsigned bytes over the common length, then length
  return c < 0 ? weak_ordering::less : (c > 0 ? weak_ordering::greater : weak_ordering::equivalent);
}

// IEEE 754 total order of 32-bit floats.
std::int32_t float_total_key(float f) noexcept {
  std::int32_t bits = std::bit_cast<std::int32_t>(f);
  // Among negative floats a larger bit pattern means a larger magnitude, so flipping the lower 31
  // bits reverses their order. -0.0 is 0x80000000 and becomes 0xFFFFFFFF, which is -1 and sorts
  // just below +0.0 at 0.
  if (bits < 0) bits ^= 0x7FFFFFFF;
  return bits;
}

weak_ordering compare_vectors(std::span<const float> a, std::span<const float> b) noexcept {
  // Dimension decides before content, so [9] sorts before [1, 2]. Arrays work the other way round,
  // with elements first and length last.
  if (a.size() != b.size()) return cmp(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const weak_ordering c = cmp(float_total_key(a[i]), float_total_key(b[i]));
    if (c != 0) return c;
  }
  return weak_ordering::equivalent;
}

__int128 interval_length(Interval iv) noexcept {
  // A month counts as 30 days, so 1 month and 30 days have the same length. The widening comes
  // before the multiplication, which keeps large month and day counts from overflowing 64 bits.
  return static_cast<__int128>(iv.months) * (30 * kMicrosPerDay) +
         static_cast<__int128>(iv.days) * kMicrosPerDay + iv.micros;
}

weak_ordering compare_interval_fields(Interval a, Interval b) noexcept {
  if (a.months != b.months) return cmp(a.months, b.months);
  if (a.days != b.days) return cmp(a.days, b.days);
  return cmp(a.micros, b.micros);
}

// An integer against a double by exact value; NaN above everything.
weak_ordering compare_int_real_exact(std::int64_t i, double d) noexcept {
  if (std::isnan(d)) return weak_ordering::less;
  constexpr double kTwo63 = 9223372036854775808.0;
  // Both range tests must precede the cast below, because converting a double outside the int64
  // range is undefined. -2^63 itself fits, hence the strict comparison on the lower side.
  if (d >= kTwo63) return weak_ordering::less;
  if (d < -kTwo63) return weak_ordering::greater;
  const double t = std::trunc(d);  // exactly representable, within [-2^63, 2^63)
  const auto ti = static_cast<std::int64_t>(t);
  if (i != ti) return cmp(i, ti);
  // Reached when the whole parts agree, so the fraction decides. 2 against 2.5 leaves 0.5 and
  // gives less; -2 against -2.5 leaves -0.5 and gives greater.
  const double frac = d - t;  // exact
  return frac > 0 ? weak_ordering::less : (frac < 0 ? weak_ordering::greater : weak_ordering::equivalent);
}

weak_ordering compare_numbers_total(const Value& a, const Value& b) noexcept {
  const bool ai = a.tag() == ValueTag::Integer, bi = b.tag() == ValueTag::Integer;
  if (ai && bi) return cmp(a.i64_unchecked(), b.i64_unchecked());
  if (ai) return compare_int_real_exact(a.i64_unchecked(), b.real_unchecked());
  // The helper takes the integer first, so the operands are swapped and `0 <=>` turns the answer
  // round again.
  if (bi) return 0 <=> compare_int_real_exact(b.i64_unchecked(), a.real_unchecked());
  const double x = a.real_unchecked(), y = b.real_unchecked();
  const bool xn = std::isnan(x), yn = std::isnan(y);
  // false sorts before true, so a lone NaN comes out greater and two NaNs come out equal.
  if (xn || yn) return cmp(xn, yn);
  return cmp(x, y);
}

weak_ordering compare_impl(const Value& a, const Value& b, bool total) noexcept;

weak_ordering compare_lists(std::span<const Value> a, std::span<const Value> b, bool total) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const weak_ordering c = compare_impl(a[i], b[i], total);
    if (c != 0) return c;
  }
  // With the common part equal, the shorter list sorts first: [1, 2] before [1, 2, 3].
  return cmp(a.size(), b.size());
}

// Same-rank comparison for everything but numbers; `total` selects how elements of arrays compare.
weak_ordering compare_same_rank(const Value& a, const Value& b) noexcept {
  // Apart from the numeric rank each rank belongs to a single tag, so the tag of `a` speaks for
  // both values. Callers must settle numbers beforehand, since an Integer or Real would fall into
  // the byte comparison of the default case.
  switch (a.tag()) {
    case ValueTag::Null: return weak_ordering::equivalent;
    case ValueTag::Boolean:
    case ValueTag::Time:
    case ValueTag::Date:
    case ValueTag::Timestamp: return cmp(a.i64_unchecked(), b.i64_unchecked());
    case ValueTag::Interval: return compare_interval_fields(a.interval_unchecked(), b.interval_unchecked());
    case ValueTag::Array: return compare_value_lists(a.as_array(), b.as_array());
    case ValueTag::Vector: return compare_vectors(a.as_vector(), b.as_vector());
    default: return compare_bytes(a.bytes_unchecked(), b.bytes_unchecked());
  }
}

weak_ordering compare_impl(const Value& a, const Value& b, bool total) noexcept {
  const ValueTag ta = a.tag(), tb = b.tag();
  if (ta == ValueTag::Integer && tb == ValueTag::Integer) return cmp(a.i64_unchecked(), b.i64_unchecked());
  if (ta == tb) {
    // Intervals and arrays must be taken here, before compare_same_rank applies its own rules to
    // them. 1 month against 40 days is less by length, yet greater by fields, where the months
    // decide.
    if (ta == ValueTag::Interval)
      return cmp(interval_length(a.interval_unchecked()), interval_length(b.interval_unchecked()));
    if (ta == ValueTag::Array) return compare_lists(a.as_array(), b.as_array(), total);
  }
  const std::uint8_t ra = rank(ta), rb = rank(tb);
  if (ra != rb) return cmp(ra, rb);
  // Integer and Real share a rank, so this also handles mixed pairs. For the integer 2^53 + 1
  // against the REAL 2^53, the cast to double rounds down and gives equivalent, while the exact
  // path gives greater.
  if (ra == rank(ValueTag::Integer))
    return total ? compare_numbers_total(a, b) : to_weak(compare_numbers(a, b));
  return compare_same_rank(a, b);
}

}  // namespace

std::partial_ordering compare_numbers(const Value& a, const Value& b) noexcept {
  const bool ai = a.tag() == ValueTag::Integer, bi = b.tag() == ValueTag::Integer;
  if (ai && bi) return a.i64_unchecked() <=> b.i64_unchecked();
  const double x = ai ? static_cast<double>(a.i64_unchecked()) : a.real_unchecked();
  const double y = bi ? static_cast<double>(b.i64_unchecked()) : b.real_unchecked();
  return x <=> y;  // unordered with NaN; -0.0 equals +0.0
}

weak_ordering rank_value_types(const Value& a, const Value& b) noexcept {
  const std::uint8_t ra = rank(a.tag()), rb = rank(b.tag());
  if (ra != rb) return cmp(ra, rb);
  if (ra == rank(ValueTag::Integer)) return to_weak(compare_numbers(a, b));
  return compare_same_rank(a, b);
}

weak_ordering compare_value_lists(std::span<const Value> a, std::span<const Value> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const weak_ordering c = rank_value_types(a[i], b[i]);
    if (c != 0) return c;
  }
  return cmp(a.size(), b.size());
}

weak_ordering compare_values(const Value& a, const Value& b) noexcept { return compare_impl(a, b, false); }

weak_ordering compare_values_total(const Value& a, const Value& b) noexcept {
  return compare_impl(a, b, true);
}

weak_ordering compare_collated_text(Collation collation, std::string_view a, std::string_view b) noexcept {
  switch (collation) {
    case Collation::NoCase: {
      // For UTF-8, comparing code points equals comparing bytes; only A-Z fold.
      const std::size_t n = std::min(a.size(), b.size());
      for (std::size_t i = 0; i < n; ++i) {
        // Unsigned, because plain char may be signed and would then sort non-ASCII bytes below
        // ASCII.
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Folding downwards decides where the characters between Z and a fall: '_' is 0x5F, so it
        // sorts before both 'a' and 'A' here, though the raw byte of 'A' is smaller.
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return cmp(x, y);
      }
      return cmp(a.size(), b.size());
    }
    // Trailing spaces are dropped from both sides, so "a  " equals "a". Tabs and other white space
    // still count.
    case Collation::Rtrim: {
      while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
      while (!b.empty() && b.back() == ' ') b.remove_suffix(1);
      return compare_bytes(a, b);
    }
    // IntervalLength has no meaning of its own for text, which compares bytewise under it.
    case Collation::Binary:
    case Collation::IntervalLength: break;
  }
  return compare_bytes(a, b);
}

}  // namespace viduvurar::sql
