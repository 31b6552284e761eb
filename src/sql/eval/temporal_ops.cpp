#include "sql/eval/temporal_ops.hpp"

#include <fmt/format.h>

namespace viduvurar::eval {

using sql::BinOp;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

// Whether (left op right) is one of the date/time arithmetic pairs.
bool is_temporal_pair(ValueTag l, BinOp op, ValueTag r) noexcept {
  using T = ValueTag;
  switch (op) {
    case BinOp::Add:
      return (l == T::Integer && r == T::Date) || (l == T::Time && r == T::Interval) ||
             (l == T::Date && (r == T::Integer || r == T::Interval)) ||
             (l == T::Timestamp && r == T::Interval) ||
             (l == T::Interval && (r == T::Date || r == T::Timestamp || r == T::Interval));
    case BinOp::Sub:
      return (l == T::Time && (r == T::Time || r == T::Interval)) ||
             (l == T::Date && (r == T::Integer || r == T::Date || r == T::Interval)) ||
             (l == T::Timestamp && (r == T::Timestamp || r == T::Interval)) ||
             (l == T::Interval && r == T::Interval);
    case BinOp::Mul:
      return ((l == T::Integer || l == T::Real) && r == T::Interval) ||
             (l == T::Interval && (r == T::Integer || r == T::Real));
    case BinOp::Div: return l == T::Interval && (r == T::Integer || r == T::Real);
    default: return false;
  }
}

}  // namespace

std::optional<Result<Value, SqlError>> eval_temporal_arithmetic(const Value& left, BinOp op,
                                                                const Value& right) {
  if (!is_temporal_pair(left.tag(), op, right.tag())) return std::nullopt;
  return Result<Value, SqlError>(
      Err{SqlError::unsupported(fmt::format("date/time arithmetic: {} {} {}", fmt_data_type(type_of(left)),
                                            sql::binop_sql(op), fmt_data_type(type_of(right))))});
}

}  // namespace viduvurar::eval
