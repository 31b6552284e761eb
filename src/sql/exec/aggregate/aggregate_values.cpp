/*
 * Folds one group's argument values into a single result, after an optional reduction to distinct
 * values. SUM and AVG first look for the leading non-NULL value to choose interval or numeric
 * arithmetic, then walk the list again from the start in that mode, so that one value decides
 * which later kinds are type mismatches. An error or a tripped token leaves at once through
 * VIDU_TRY, with no partial value.
 */
#include "sql/exec/aggregate/aggregate_values.hpp"

#include <limits>

#include "sql/datetime/arith.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/types/compare.hpp"

namespace viduvurar::exec {

using sql::ValueTag;


// The key form decides equality but the original is kept: with a collation whose key form equates
// 'a' and 'A', the list 'a', 'A', 'b' gives 'a', 'b'. The key has to be built before the value is
// moved out.
Result<std::vector<Value>, SqlError> distinct_values(std::vector<Value> values, Collation collation,
                                                     const CancelToken* token) {
  sql::ValueSet seen;
  std::vector<Value> kept;
  for (std::size_t i = 0; i < values.size(); ++i) {
    VIDU_TRY(poll_at(i, token));
    if (!value_set_insert(seen, normalize_key_value(values[i], collation))) kept.push_back(std::move(values[i]));
  }
  return kept;
}

// The unchecked byte reads need TEXT on both sides, so a TEXT paired with another kind goes to
// compare_values.
std::weak_ordering compare_for_min_max(Collation collation, const Value& a, const Value& b) noexcept {
  if (a.is(ValueTag::Text) && b.is(ValueTag::Text))
    return sql::compare_collated_text(collation, a.bytes_unchecked(), b.bytes_unchecked());
  return sql::compare_values(a, b);
}

// A list with no non-NULL value gives false, which sends SUM and AVG down the numeric path, where
// they return NULL.
Result<bool, SqlError> first_non_null_is_interval(std::span<const Value> values, const CancelToken* token) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    VIDU_TRY(poll_at(i, token));
    if (!values[i].is_null()) return values[i].is(ValueTag::Interval);
  }
  return false;
}

AggResult aggregate_count(std::span<const Value> values, const CancelToken* token) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    VIDU_TRY(poll_at(i, token));
    if (!values[i].is_null()) ++n;
  }
  return Value::integer(n);
}

// The comparison runs in 128 bits, so the cast that follows cannot lose bits.
AggResult integer_sum_value(__int128 sum) {
  if (sum < std::numeric_limits<std::int64_t>::min() || sum > std::numeric_limits<std::int64_t>::max())
    return Err{SqlError::integer_overflow()};
  return Value::integer(static_cast<std::int64_t>(sum));
}

namespace {

SqlError expected(const char* kind, const Value& v) { return SqlError::type_mismatch(kind, eval::type_name(v)); }

// Needs no "any value" flag: aggregate_sum comes here only after finding an INTERVAL, so the zero
// start is never the whole answer.
AggResult sum_intervals(std::span<const Value> values, const CancelToken* token) {
  sql::Interval total{0, 0, 0};
  for (std::size_t i = 0; i < values.size(); ++i) {
    VIDU_TRY(poll_at(i, token));
    const Value& v = values[i];
    if (v.is_null()) continue;
    if (!v.is(ValueTag::Interval)) return Err{expected("INTERVAL", v)};
    // Each addition may fail, so unlike the integer sum, a running total that cannot be
    // represented ends the call even if a later value would bring it back.
    total = VIDU_TRY(sql::interval_add(total, v.interval_unchecked()));
  }
  return Value::interval(total);
}

AggResult avg_intervals(std::span<const Value> values, const CancelToken* token) {
  std::int64_t months = 0, days = 0, count = 0;
  __int128 micros = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    VIDU_TRY(poll_at(i, token));
    const Value& v = values[i];
    if (v.is_null()) continue;
    if (!v.is(ValueTag::Interval)) return Err{expected("INTERVAL", v)};
    const sql::Interval iv = v.interval_unchecked();
    months += iv.months;  // at most 2^31 per value: 2^32 values before 64 bits run out
    days += iv.days;
    micros += iv.micros;
    ++count;
  }
  if (count == 0) return Value::null();
  // The undivided totals go in with the count, so no per-value division loses a fraction: 1 month
  // and 2 months pass as 3 with a count of 2.
  const sql::Interval r =
      VIDU_TRY(sql::interval_fields_mul_div(static_cast<double>(months), static_cast<double>(days),
                                            static_cast<double>(micros), static_cast<double>(count), true));
  return Value::interval(r);
}

}  // namespace

AggResult aggregate_sum(std::span<const Value> values, const CancelToken* token) {
  if (VIDU_TRY(first_non_null_is_interval(values, token))) return sum_intervals(values, token);
  __int128 isum = 0;
  double rsum = 0.0;
  bool any = false, real_seen = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    VIDU_TRY(poll_at(i, token));
    const Value& v = values[i];
    switch (v.tag()) {
      case ValueTag::Null:
        continue;
      case ValueTag::Integer:
        // The running sum may leave the 64-bit range and return: 9223372036854775807, 1, -1 is
        // accepted.
        isum += v.i64_unchecked();
        break;
      case ValueTag::Real:
        rsum += v.real_unchecked();
        real_seen = true;
        break;
      default:
        return Err{expected("numeric", v)};
    }
    any = true;
  }
  if (!any) return Value::null();
  // Integers are summed apart from the reals and rounded to double once, here: 1, 2, 0.5 gives 0.5
  // + 3.0 = 3.5.
  if (real_seen) return Value::real(rsum + static_cast<double>(isum));
  return integer_sum_value(isum);
}

AggResult aggregate_avg(std::span<const Value> values, const CancelToken* token) {
  if (VIDU_TRY(first_non_null_is_interval(values, token))) return avg_intervals(values, token);
  double sum = 0.0;
  std::int64_t count = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    VIDU_TRY(poll_at(i, token));
    const Value& v = values[i];
    switch (v.tag()) {
      case ValueTag::Null:
        continue;
      case ValueTag::Integer:
        // Converting before adding means AVG has no integer overflow error, but integers beyond
        // 2^53 may be rounded.
        sum += static_cast<double>(v.i64_unchecked());
        break;
      case ValueTag::Real:
        sum += v.real_unchecked();
        break;
      default:
        return Err{expected("numeric", v)};
    }
    ++count;
  }
  // NULLs were not counted, so 1, NULL, 2 gives 3.0 / 2 = 1.5.
  if (count == 0) return Value::null();
  return Value::real(sum / static_cast<double>(count));
}

AggResult aggregate_min_max(std::span<const Value> values, bool is_min, Collation collation,
                            const CancelToken* token) {
  // Points into `values`, so only the final winner is copied.
  const Value* best = nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    VIDU_TRY(poll_at(i, token));
    const Value& v = values[i];
    if (v.is_null()) continue;
    if (!best) {
      best = &v;
      continue;
    }
    const std::weak_ordering c = compare_for_min_max(collation, v, *best);
    if (is_min ? c < 0 : c > 0) best = &v;
  }
  return best ? *best : Value::null();
}

}  // namespace viduvurar::exec
