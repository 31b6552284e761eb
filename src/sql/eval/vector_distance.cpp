#include <fmt/format.h>

#include <cmath>

#include "sql/eval/binary_ops.hpp"

namespace viduvurar::eval {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

ValueResult eval_vector_distance(const Value& left, const Value& right, int kind) {
  if (left.is_null() || right.is_null()) return Value::null();
  if (!left.is(ValueTag::Vector) || !right.is(ValueTag::Vector))
    return Err{SqlError::type_mismatch("VECTOR", type_pair(left, right, " vs "))};
  const auto a = left.as_vector();
  const auto b = right.as_vector();
  if (a.size() != b.size())
    return Err{
        SqlError::invalid_value(fmt::format("vector dimension mismatch: {} vs {}", a.size(), b.size()))};
  const std::size_t n = a.size();
  switch (kind) {
    case 0: {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
      }
      return Value::real(std::sqrt(sum));
    }
    case 1: {
      double dot = 0.0;
      for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
      return Value::real(-dot);
    }
    default: {
      double dot = 0.0, na = 0.0, nb = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        na += x * x;
        nb += y * y;
      }
      const double p = std::sqrt(na) * std::sqrt(nb);
      if (p == 0.0) return Value::null();  // a zero vector has no direction
      return Value::real(1.0 - dot / p);
    }
  }
}

}  // namespace viduvurar::eval
