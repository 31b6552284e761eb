/*
 * Picks a calendar or interval routine from the operator and the tags of both operands, then wraps
 * its raw result as a Value of the right type. The outcome has three forms: no value when the pair
 * is not handled here, an error when it is handled but the computation fails, and otherwise the
 * result. Addition and multiplication accept their mixed pairs in either order, while subtraction
 * and division depend on which side each operand is on.
 */
#include "sql/eval/temporal_ops.hpp"

#include "sql/datetime/arith.hpp"

namespace viduvurar::eval {

using sql::BinOp;
using sql::Interval;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

using R = Result<Value, SqlError>;

// This and the two helpers below pass an error through unchanged and tag a success. The tag
// matters because a bare int32 or int64 does not say which type it stands for.
R date_value(Result<std::int32_t, SqlError> r) {
  if (!r) return Err{std::move(r).error()};
  return Value::date(*r);
}
R timestamp_value(Result<std::int64_t, SqlError> r) {
  if (!r) return Err{std::move(r).error()};
  return Value::timestamp(*r);
}
R interval_value(Result<Interval, SqlError> r) {
  if (!r) return Err{std::move(r).error()};
  return Value::interval(*r);
}

// INTERVAL scaled by an INTEGER or REAL (an INTEGER divisor is read as REAL).
R scale(Interval iv, const Value& factor, bool divide) {
  // An integer factor is multiplied as an integer, since a double cannot hold every int64 above
  // 2^53. Division takes the other path: INTERVAL / 2 calls interval_mul_div with 2.0 and divide
  // set.
  if (factor.is(ValueTag::Integer) && !divide)
    return interval_value(sql::interval_mul_int(iv, factor.as_int()));
  // Callers let only Integer and Real factors through, so a factor that is not Integer can be read
  // with as_real.
  const double f = factor.is(ValueTag::Integer) ? static_cast<double>(factor.as_int()) : factor.as_real();
  return interval_value(sql::interval_mul_div(iv, f, divide));
}

}  // namespace

std::optional<Result<Value, SqlError>> eval_temporal_arithmetic(const Value& left, BinOp op,
                                                                const Value& right) {
  using T = ValueTag;
  const T l = left.tag(), r = right.tag();
  switch (op) {
    case BinOp::Add:
      // The date routines take the date first, so the arms with the date or timestamp on the right
      // swap the operands.
      if (l == T::Integer && r == T::Date)
        return date_value(sql::date_plus_days(right.as_date(), left.as_int()));
      if (l == T::Time && r == T::Interval) {
        auto t = sql::time_plus_interval(left.as_time(), right.as_interval());
        if (!t) return R(Err{std::move(t).error()});
        return R(Value::time(*t));
      }
      if (l == T::Date && r == T::Integer)
        return date_value(sql::date_plus_days(left.as_date(), right.as_int()));
      // Adding an interval to a DATE yields a TIMESTAMP, whereas adding an integer number of days
      // keeps it a DATE.
      if (l == T::Date && r == T::Interval) {
        return timestamp_value(sql::date_plus_interval(left.as_date(), right.as_interval()));
      }
      if (l == T::Timestamp && r == T::Interval) {
        return timestamp_value(sql::timestamp_plus_interval(left.as_timestamp(), right.as_interval()));
      }
      if (l == T::Interval && r == T::Date) {
        return timestamp_value(sql::date_plus_interval(right.as_date(), left.as_interval()));
      }
      if (l == T::Interval && r == T::Timestamp) {
        return timestamp_value(sql::timestamp_plus_interval(right.as_timestamp(), left.as_interval()));
      }
      if (l == T::Interval && r == T::Interval) {
        return interval_value(sql::interval_add(left.as_interval(), right.as_interval()));
      }
      return std::nullopt;
    case BinOp::Sub: {
      if (l == T::Time && r == T::Time)
        return R(Value::interval(sql::time_minus_time(left.as_time(), right.as_time())));
      if (l == T::Date && r == T::Integer)
        return date_value(sql::date_minus_days(left.as_date(), right.as_int()));
      if (l == T::Date && r == T::Date) {
        auto d = sql::date_minus_date(left.as_date(), right.as_date());
        if (!d) return R(Err{std::move(d).error()});
        return R(Value::integer(*d));
      }
      if (l == T::Timestamp && r == T::Timestamp) {
        return interval_value(sql::timestamp_minus_timestamp(left.as_timestamp(), right.as_timestamp()));
      }
      if (l == T::Interval && r == T::Interval) {
        return interval_value(sql::interval_sub(left.as_interval(), right.as_interval()));
      }
      // Past this test only TIME, DATE or TIMESTAMP minus INTERVAL remains. INTEGER - DATE, for
      // one, leaves here with no value.
      if (r != T::Interval || (l != T::Time && l != T::Date && l != T::Timestamp)) return std::nullopt;
      // A date/time minus an INTERVAL is plus the negated interval.
      auto negated = sql::interval_negate(right.as_interval());
      // Negation can fail by itself, so its error is returned before any addition is tried.
      if (!negated) return R(Err{std::move(negated).error()});
      // Recurses one level at most, because the Add case never calls back. DATE - INTERVAL
      // therefore gives a TIMESTAMP, as the sum does.
      return eval_temporal_arithmetic(left, BinOp::Add, Value::interval(*negated));
    }
    case BinOp::Mul:
      if ((l == T::Integer || l == T::Real) && r == T::Interval)
        return scale(right.as_interval(), left, false);
      if (l == T::Interval && (r == T::Integer || r == T::Real))
        return scale(left.as_interval(), right, false);
      return std::nullopt;
    // Only an interval on the left is divided; a number divided by an interval yields no value.
    case BinOp::Div:
      if (l == T::Interval && (r == T::Integer || r == T::Real))
        return scale(left.as_interval(), right, true);
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace viduvurar::eval
