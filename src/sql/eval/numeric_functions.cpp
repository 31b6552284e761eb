// ABS, CEIL, CEILING, FLOOR, ROUND, SIGN, SQRT, MIN, MAX, LEAST, GREATEST.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sql/convert/cast.hpp"
#include "sql/eval/builtin_functions.hpp"
#include "sql/types/compare.hpp"

namespace viduvurar::eval {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

bool is_numeric(const Value& v) noexcept { return v.is(ValueTag::Integer) || v.is(ValueTag::Real); }

// Call only after is_numeric: anything but an Integer is read as a REAL unchecked. Integers beyond
// 2^53 may lose their low digits.
double as_double(const Value& v) noexcept {
  return v.is(ValueTag::Integer) ? static_cast<double>(v.i64_unchecked()) : v.real_unchecked();
}

// 10^|n| by repeated squaring, its reciprocal for a negative n.
double power_of_ten(std::int32_t n) noexcept {
  // Widened before the negation because the lowest 32-bit value has no positive counterpart in 32
  // bits.
  std::uint64_t e =
      n < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(n)) : static_cast<std::uint64_t>(n);
  double base = 10.0, result = 1.0;
  while (e) {
    // For n = 5 (binary 101) the result takes 10, skips 10^2, then takes 10^4. Large exponents run
    // to infinity, whose reciprocal is 0, and ROUND handles both.
    if (e & 1) result *= base;
    base *= base;
    e >>= 1;
  }
  return n < 0 ? 1.0 / result : result;
}

// Strictly less, under the collation only when both sides are text; a comparison that gives no
// Boolean, such as NULL, counts as not less.
Result<bool, SqlError> min_max_less_than(const Value& a, const Value& b, OptCollation collation) {
  if (collation && a.is(ValueTag::Text) && b.is(ValueTag::Text))
    return sql::compare_collated_text(*collation, a.bytes_unchecked(), b.bytes_unchecked()) < 0;
  const Value r = VIDU_TRY(eval_binary_op(a, sql::BinOp::Lt, b, nullptr));
  return r.is(ValueTag::Boolean) && r.as_bool();
}

}  // namespace

// MIN, MAX, LEAST and GREATEST come first because they are not limited to numbers; the others need
// at least one argument, the first of them INTEGER or REAL.
ValueResult eval_numeric_function(ScalarFunction f, std::span<const Value> args, OptCollation collation) {
  using F = ScalarFunction;
  switch (f) {
    case F::MIN:
    case F::MAX: {
      std::size_t best = 0;
      for (std::size_t i = 1; i < args.size(); ++i) {
        const bool less = VIDU_TRY(min_max_less_than(args[best], args[i], collation));
        // On a tie MAX keeps the earlier argument and MIN moves to the later one. `args` must not
        // be empty, since args[0] is the starting choice.
        if (f == F::MAX ? less : !less) best = i;
      }
      return args[best];
    }
    case F::LEAST:
    case F::GREATEST: {
      const Value* best = nullptr;
      for (const Value& c : args) {
        // Skips NULLs, so the result is NULL only when no argument is left; a tie keeps the
        // earlier argument.
        if (c.is_null()) continue;
        if (!best) {
          best = &c;
          continue;
        }
        const bool replace = f == F::GREATEST ? VIDU_TRY(min_max_less_than(*best, c, collation))
                                              : VIDU_TRY(min_max_less_than(c, *best, collation));
        if (replace) best = &c;
      }
      return best ? *best : Value::null();
    }
    default: break;
  }
  const Value& x = args[0];
  if (!is_numeric(x)) return Err{SqlError::type_mismatch("numeric", type_name(x))};
  switch (f) {
    case F::ABS:
      if (x.is(ValueTag::Integer)) {
        if (x.i64_unchecked() == INT64_MIN) return Err{SqlError::integer_overflow()};
        return Value::integer(x.i64_unchecked() < 0 ? -x.i64_unchecked() : x.i64_unchecked());
      }
      return Value::real(std::fabs(x.real_unchecked()));
    case F::CEIL:
    case F::CEILING:
      if (x.is(ValueTag::Integer)) return x;
      return Value::integer(sql::float_to_integer(std::ceil(x.real_unchecked())));
    case F::FLOOR:
      if (x.is(ValueTag::Integer)) return x;
      return Value::integer(sql::float_to_integer(std::floor(x.real_unchecked())));
    case F::ROUND: {
      double factor = 1.0;
      if (args.size() == 2) {
        if (args[1].is_null()) return Value::null();
        if (!args[1].is(ValueTag::Integer))
          return Err{SqlError::type_mismatch("INTEGER", type_name(args[1]))};
        // Digits past 32 bits mean as many as 32 bits can say.
        const std::int64_t digits = std::clamp<std::int64_t>(args[1].i64_unchecked(), INT32_MIN, INT32_MAX);
        factor = power_of_ten(static_cast<std::int32_t>(digits));
      }
      const double xv = as_double(x);
      const double v = xv * factor;
      // Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. The constant is the largest
      // double below 0.5; with 0.5 itself, an input of 0.49999999999999994 would add up to 1.0 and
      // round to 1.
      const double r = std::trunc(v + std::copysign(0.49999999999999994, v));
      // For ROUND(1234, -2) the factor is 0.01, so 12.34 becomes 12 and the result 1200, a REAL
      // even for INTEGER input.
      const double out = r / factor;
      // A finite value whose scaling leaves the range of REAL: more digits
      // than a REAL holds keep it as it is, a place above its magnitude makes
      // it zero (1.0 rounded to 400 digits is 1.0, not infinity / infinity).
      if (std::isfinite(xv) && !std::isfinite(out)) return Value::real(factor > 1.0 ? xv : std::copysign(0.0, xv));
      return Value::real(out);
    }
    case F::SIGN:
      if (x.is(ValueTag::Integer)) return Value::integer((x.i64_unchecked() > 0) - (x.i64_unchecked() < 0));
      return Value::integer(x.real_unchecked() > 0 ? 1 : (x.real_unchecked() < 0 ? -1 : 0));
    case F::SQRT: {
      const double d = as_double(x);
      // A negative input gives NULL instead of the NaN that std::sqrt would return.
      if (d < 0) return Value::null();
      return Value::real(std::sqrt(d));
    }
    default: VIDU_ASSERT(false, "not a numeric function"); return Value::null();
  }
}

}  // namespace viduvurar::eval
