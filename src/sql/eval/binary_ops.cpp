/*
 * Applies SQL operators to operands that are already evaluated. eval_binary_op is the entry for
 * two operands: it settles AND and OR, then NULL, then tries the temporal and ARRAY rules, and
 * hands what is left to a switch over arithmetic, comparison, concatenation, vector and JSON
 * helpers. A temporal helper that has no rule for a pair returns an empty optional, and control
 * falls through to the general rules. Comparisons that have an ordering turn it into a BOOLEAN
 * through comparison_holds, and failures travel back as SqlError values.
 */
#include "sql/eval/binary_ops.hpp"

#include <cmath>
#include <cstring>

#include "sql/convert/cast.hpp"
#include "sql/convert/render.hpp"
#include "sql/eval/json_services.hpp"
#include "sql/eval/temporal_ops.hpp"
#include "sql/eval/text_search_services.hpp"
#include "sql/limits.hpp"
#include "sql/types/compare.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::eval {

using sql::BinOp;
using sql::DataType;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;

std::string type_name(const Value& v) { return sql::fmt_data_type(sql::type_of(v)); }

std::string type_pair(const Value& a, const Value& b, std::string_view sep) {
  std::string out = type_name(a);
  out.append(sep);
  out += type_name(b);
  return out;
}

// An operator outside Eq .. GtEq gives false rather than an error, so callers check is_comparison
// first or pass a known comparison.
bool comparison_holds(BinOp op, std::weak_ordering r) noexcept {
  switch (op) {
    case BinOp::Eq: return r == 0;
    case BinOp::NotEq: return r != 0;
    case BinOp::Lt: return r < 0;
    case BinOp::Gt: return r > 0;
    case BinOp::LtEq: return r <= 0;
    case BinOp::GtEq: return r >= 0;
    default: return false;
  }
}

// AND and OR read both operands through this. REAL and TEXT are refused even when they look like a
// number, so 1.0 is a type mismatch while the INTEGER 1 is true.
Result<Truth, SqlError> truth_value(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Null: return Truth::Unknown;
    case ValueTag::Integer:
    case ValueTag::Boolean: return v.i64_unchecked() != 0 ? Truth::True : Truth::False;
    default: return Err{SqlError::type_mismatch("BOOLEAN", type_name(v))};
  }
}

namespace {

// A range test over the tag order: Time through Interval must stay contiguous in ValueTag, and
// collated_equals relies on the same range.
bool is_temporal(ValueTag t) noexcept { return t >= ValueTag::Time && t <= ValueTag::Interval; }

// Interval length in microseconds, with a month counted as 30 days, so 1 month and 30 days compare
// equal. The sum needs 128 bits: a month count near the 32-bit limit times 2.592e12 is about
// 5.6e21, beyond a signed 64-bit integer.
__int128 interval_total(const sql::Interval& iv) noexcept {
  return static_cast<__int128>(iv.months) * 2'592'000'000'000LL +
         static_cast<__int128>(iv.days) * 86'400'000'000LL + iv.micros;
}

std::optional<std::weak_ordering> compare_converted(const Value& a, const Value& b) {
  return sql::compare_values(a, b);
}

// The comparison rules with a temporal operand; no value when they fall through.
std::optional<Value> temporal_comparison(const Value& left, BinOp op, const Value& right) {
  const ValueTag lt = left.tag();
  const ValueTag rt = right.tag();
  if (lt == ValueTag::Interval && rt == ValueTag::Interval) {
    const __int128 a = interval_total(left.interval_unchecked());
    const __int128 b = interval_total(right.interval_unchecked());
    const std::weak_ordering r = a < b
                                     ? std::weak_ordering::less
                                     : (a > b ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    return Value::boolean(comparison_holds(op, r));
  }
  const bool l_temp = is_temporal(lt);
  const bool r_temp = is_temporal(rt);
  // Neither side can be handled by the one-sided conversions below, as both are temporal. Both go
  // to TIMESTAMP, and the one that already has that type passes through the same call.
  if ((lt == ValueTag::Date && rt == ValueTag::Timestamp) ||
      (lt == ValueTag::Timestamp && rt == ValueTag::Date)) {
    auto a = sql::coerce_value(left, DataType::of(ValueTag::Timestamp));
    auto b = sql::coerce_value(right, DataType::of(ValueTag::Timestamp));
    if (!a || !b) return std::nullopt;
    return Value::boolean(comparison_holds(op, *compare_converted(*a, *b)));
  }
  if (l_temp && !r_temp) {
    auto b = sql::coerce_value(right, DataType::of(lt));
    // A value that does not convert is not an error here: the empty result sends the pair on to
    // the general equality and type-order rules.
    if (!b) return std::nullopt;
    return compare_temporal_with_converted(left, op, *b, true);
  }
  // The temporal operand is passed first although it was written on the right; the false flag
  // restores the written order, so for a text t and a date d, t < d is still tested as t before d.
  if (r_temp && !l_temp) {
    auto a = sql::coerce_value(left, DataType::of(rt));
    if (!a) return std::nullopt;
    return compare_temporal_with_converted(right, op, *a, false);
  }
  // Reached when both sides are temporal but are neither two intervals nor a DATE with a
  // TIMESTAMP; two DATE values, for example, use the general rules.
  return std::nullopt;
}

}  // namespace

// Dereferences the comparison result without a check, so the converted value must already have the
// temporal operand's type.
Value compare_temporal_with_converted(const Value& temporal, BinOp op, const Value& converted,
                                      bool temporal_left) noexcept {
  return Value::boolean(comparison_holds(op, temporal_left ? *compare_converted(temporal, converted)
                                                           : *compare_converted(converted, temporal)));
}

namespace {

ValueResult concat(const Value& left, const Value& right, const CancelToken* cancel) {
  // Whatever the kinds, the result holds both operands.
  VIDU_TRY(sql::check_built_size("||", sql::built_value_bytes(left) + sql::built_value_bytes(right)));
  // The order of these tests decides mixed pairs: a JSON operand on either side selects the JSON
  // operator, two TSVECTOR values are merged as such, and everything else becomes text.
  if (left.is(ValueTag::Json) || left.is(ValueTag::Jsonb)) return eval_json_operator(left, right, cancel);
  if (left.is(ValueTag::TsVector) && right.is(ValueTag::TsVector))
    return concat_tsvectors(left.bytes_unchecked(), right.bytes_unchecked(), cancel);
  if (right.is(ValueTag::Json) || right.is(ValueTag::Jsonb)) return eval_json_operator(left, right, cancel);
  sql::InterruptContext ictx{cancel, 0};
  // These strings own the rendered text that the views l and r point into, so they must live until
  // the copy below. A TEXT operand is viewed in place and not copied first.
  std::string ltext, rtext;
  std::string_view l, r;
  if (left.is(ValueTag::Text)) {
    l = left.bytes_unchecked();
  } else {
    ltext = VIDU_TRY(sql::render_binary_value(left, &ictx));
    l = ltext;
  }
  if (right.is(ValueTag::Text)) {
    r = right.bytes_unchecked();
  } else {
    rtext = VIDU_TRY(sql::render_binary_value(right, &ictx));
    r = rtext;
  }
  // Checked again because rendering may give a length that differs from the estimate made at the
  // top; this test uses the exact sizes about to be allocated.
  VIDU_TRY(sql::check_built_size("||", std::uint64_t{l.size()} + r.size()));
  char* out = nullptr;
  Value v = Value::bytes_uninit(ValueTag::Text, l.size() + r.size(), &out);
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!l.empty()) std::memcpy(out, l.data(), l.size());
  if (!r.empty()) std::memcpy(out + l.size(), r.data(), r.size());
  return v;
}

}  // namespace

// Two INTEGER operands stay in checked 64-bit arithmetic, so 7 / 2 is 3 and -7 % 2 is -1. One REAL
// operand moves both to double, so 7 / 2.0 is 3.5, and integers beyond 2^53 may be rounded on the
// way.
ValueResult arith_numeric(const Value& left, const Value& right, ArithOp op) {
  const ValueTag lt = left.tag();
  const ValueTag rt = right.tag();
  if (lt == ValueTag::Integer && rt == ValueTag::Integer) {
    const std::int64_t a = left.i64_unchecked();
    const std::int64_t b = right.i64_unchecked();
    std::int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case ArithOp::Add: overflow = __builtin_add_overflow(a, b, &r); break;
      case ArithOp::Sub: overflow = __builtin_sub_overflow(a, b, &r); break;
      case ArithOp::Mul: overflow = __builtin_mul_overflow(a, b, &r); break;
      case ArithOp::Div:
        if (b == 0) return Err{SqlError::division_by_zero()};
        // The smallest integer divided by -1 has no 64-bit result, and the C++ expression is
        // undefined for both / and %, so the case is reported as overflow before either is
        // evaluated.
        overflow = a == INT64_MIN && b == -1;
        if (!overflow) r = a / b;
        break;
      case ArithOp::Mod:
        if (b == 0) return Err{SqlError::division_by_zero()};
        overflow = a == INT64_MIN && b == -1;
        if (!overflow) r = a % b;
        break;
    }
    if (overflow) return Err{SqlError::integer_overflow()};
    return Value::integer(r);
  }
  const bool l_num = lt == ValueTag::Integer || lt == ValueTag::Real;
  const bool r_num = rt == ValueTag::Integer || rt == ValueTag::Real;
  if (!l_num || !r_num) return Err{SqlError::type_mismatch("numeric", type_pair(left, right))};
  const double a =
      lt == ValueTag::Integer ? static_cast<double>(left.i64_unchecked()) : left.real_unchecked();
  const double b =
      rt == ValueTag::Integer ? static_cast<double>(right.i64_unchecked()) : right.real_unchecked();
  // No zero test is made for REAL: a direct caller gets the IEEE result (infinity or NaN), while
  // eval_binary_op refuses a zero divisor before calling.
  switch (op) {
    case ArithOp::Add: return Value::real(a + b);
    case ArithOp::Sub: return Value::real(a - b);
    case ArithOp::Mul: return Value::real(a * b);
    case ArithOp::Div: return Value::real(a / b);
    case ArithOp::Mod: return Value::real(std::fmod(a, b));
  }
  return Value::null();
}

ValueResult eval_binary_op(const Value& left, BinOp op, const Value& right, const CancelToken* cancel) {
  // Must come before the NULL test, since NULL AND FALSE is FALSE and NULL OR TRUE is TRUE. Both
  // truth values are read before either decides, so a TEXT right operand is a type mismatch even
  // after FALSE AND.
  if (op == BinOp::And || op == BinOp::Or) {
    const Truth t = VIDU_TRY(truth_value(left));
    const Truth u = VIDU_TRY(truth_value(right));
    if (op == BinOp::And) {
      if (t == Truth::False || u == Truth::False) return Value::boolean(false);
      if (t == Truth::Unknown || u == Truth::Unknown) return Value::null();
      return Value::boolean(true);
    }
    if (t == Truth::True || u == Truth::True) return Value::boolean(true);
    if (t == Truth::Unknown || u == Truth::Unknown) return Value::null();
    return Value::boolean(false);
  }
  if (left.is_null() || right.is_null()) return Value::null();

  const ValueTag lt = left.tag();
  const ValueTag rt = right.tag();
  if (is_temporal(lt) || is_temporal(rt)) {
    if (op == BinOp::Add || op == BinOp::Sub) {
      // Refused before the temporal arithmetic is tried, so that these pairs get an error that
      // names the cast or unit to use.
      if ((is_temporal(lt) && rt == ValueTag::Real) || (lt == ValueTag::Real && is_temporal(rt)))
        return Err{SqlError::type_mismatch("INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL)",
                                           type_pair(left, right))};
      if ((op == BinOp::Add && lt == ValueTag::Integer && rt == ValueTag::Timestamp) ||
          (lt == ValueTag::Timestamp && rt == ValueTag::Integer))
        return Err{SqlError::type_mismatch("INTERVAL (use CAST or explicit unit)", type_pair(left, right))};
    }
    // Relies on Add .. Mod being contiguous in BinOp. An empty result falls through to
    // arith_numeric, which refuses temporal operands as not numeric.
    if (op >= BinOp::Add && op <= BinOp::Mod) {
      if (auto r = eval_temporal_arithmetic(left, op, right)) return std::move(*r);
    } else if (is_comparison(op)) {
      if (auto r = temporal_comparison(left, op, right)) return std::move(*r);
    }
  }
  // Must precede the switch, whose Eq and Lt cases would apply the structural and cross-type rules
  // to the arrays instead.
  if (lt == ValueTag::Array && rt == ValueTag::Array && is_comparison(op))
    return Value::boolean(comparison_holds(op, sql::compare_values(left, right)));

  switch (op) {
    case BinOp::Add: return arith_numeric(left, right, ArithOp::Add);
    case BinOp::Sub:
      if (lt == ValueTag::Json || lt == ValueTag::Jsonb) return json_minus(left, right, cancel);
      return arith_numeric(left, right, ArithOp::Sub);
    case BinOp::Mul: return arith_numeric(left, right, ArithOp::Mul);
    case BinOp::Div:
    case BinOp::Mod:
      // Tested before the operand types, so a TEXT divided by 0 reports division by zero, not a
      // type mismatch. A REAL -0.0 also counts as zero.
      if ((rt == ValueTag::Integer && right.i64_unchecked() == 0) ||
          (rt == ValueTag::Real && right.real_unchecked() == 0.0))
        return Err{SqlError::division_by_zero()};
      return arith_numeric(left, right, op == BinOp::Div ? ArithOp::Div : ArithOp::Mod);
    case BinOp::Eq: return Value::boolean(sql::values_equal(left, right));
    case BinOp::NotEq: return Value::boolean(!sql::values_equal(left, right));
    case BinOp::Lt:
    case BinOp::Gt:
    case BinOp::LtEq:
    case BinOp::GtEq: return Value::boolean(comparison_holds(op, sql::rank_value_types(left, right)));
    case BinOp::Concat: return concat(left, right, cancel);
    case BinOp::VectorL2: return eval_vector_distance(left, right, 0);
    case BinOp::VectorInner: return eval_vector_distance(left, right, 1);
    case BinOp::VectorCosine: return eval_vector_distance(left, right, 2);
    case BinOp::And:
    case BinOp::Or: break;  // handled above
    default: return eval_json_binary_op(left, op, right, cancel);
  }
  return Value::null();
}

// NULL gives NULL for both NOT and negation. Any operator other than Not is treated as negation.
ValueResult eval_unary_op(sql::UnaryOpKind op, const Value& v) {
  if (v.is_null()) return Value::null();
  if (op == sql::UnaryOpKind::Not) {
    if (v.is(ValueTag::Integer)) return Value::boolean(v.i64_unchecked() == 0);
    if (v.is(ValueTag::Boolean)) return Value::boolean(v.i64_unchecked() == 0);
    return Err{SqlError::type_mismatch("BOOLEAN", type_name(v))};
  }
  switch (v.tag()) {
    case ValueTag::Integer:
      if (v.i64_unchecked() == INT64_MIN) return Err{SqlError::integer_overflow()};
      return Value::integer(-v.i64_unchecked());
    case ValueTag::Real: return Value::real(-v.real_unchecked());
    case ValueTag::Interval: {
      const sql::Interval iv = v.interval_unchecked();
      // Each field is negated separately, so each must have a positive counterpart in its own
      // width; one field at its minimum refuses the whole interval.
      if (iv.months == INT32_MIN || iv.days == INT32_MIN || iv.micros == INT64_MIN)
        return Err{SqlError::invalid_value("interval out of range")};
      return Value::interval(-iv.months, -iv.days, -iv.micros);
    }
    default: return Err{SqlError::type_mismatch("numeric or INTERVAL", type_name(v))};
  }
}

}  // namespace viduvurar::eval
