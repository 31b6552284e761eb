#include "sql/eval/vector_distance.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "sql/eval/binary_ops.hpp"

namespace viduvurar::eval {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

static_assert(std::endian::native == std::endian::little, "stored vector components are read as host floats");

inline double component(const unsigned char* row, std::size_t i) noexcept {
  float f;
  std::memcpy(&f, row + 4 * i, 4);
  return static_cast<double>(f);
}

// B rows side by side; each accumulator sees its row's terms in index order.
template <std::size_t B>
void distances_block(VectorDistanceKind kind, const unsigned char* const* rows, const QueryVector& q, double* out,
                     bool* null) {
  const std::size_t n = q.components.size();
  const double* b = q.components.data();
  double acc[B];
  for (std::size_t r = 0; r < B; ++r) acc[r] = 0.0;
  switch (kind) {
    case VectorDistanceKind::L2:
      for (std::size_t i = 0; i < n; ++i) {
        const double y = b[i];
        for (std::size_t r = 0; r < B; ++r) {
          const double d = component(rows[r], i) - y;
          acc[r] += d * d;
        }
      }
      for (std::size_t r = 0; r < B; ++r) {
        out[r] = std::sqrt(acc[r]);
        null[r] = false;
      }
      return;
    case VectorDistanceKind::Inner:
      for (std::size_t i = 0; i < n; ++i) {
        const double y = b[i];
        for (std::size_t r = 0; r < B; ++r) acc[r] += component(rows[r], i) * y;
      }
      for (std::size_t r = 0; r < B; ++r) {
        out[r] = -acc[r];
        null[r] = false;
      }
      return;
    case VectorDistanceKind::Cosine: {
      double na[B];
      for (std::size_t r = 0; r < B; ++r) na[r] = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double y = b[i];
        for (std::size_t r = 0; r < B; ++r) {
          const double x = component(rows[r], i);
          acc[r] += x * y;
          na[r] += x * x;
        }
      }
      const double nb = std::sqrt(q.squared_norm);
      for (std::size_t r = 0; r < B; ++r) {
        const double p = std::sqrt(na[r]) * nb;
        null[r] = p == 0.0;  // a zero vector has no direction
        out[r] = null[r] ? 0.0 : 1.0 - acc[r] / p;
      }
      return;
    }
  }
}

}  // namespace

QueryVector make_query_vector(std::span<const float> b) {
  QueryVector q;
  q.components.reserve(b.size());
  for (const float f : b) {
    const double y = f;
    q.components.push_back(y);
    q.squared_norm += y * y;
  }
  return q;
}

std::optional<double> vector_distance(VectorDistanceKind kind, const unsigned char* a, const QueryVector& q) {
  double out;
  bool null;
  distances_block<1>(kind, &a, q, &out, &null);
  if (null) return std::nullopt;
  return out;
}

void vector_distances(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                      const QueryVector& q, double* out, bool* null) {
  std::size_t r = 0;
  for (; r + 8 <= count; r += 8) distances_block<8>(kind, rows + r, q, out + r, null + r);
  if (r + 4 <= count) {
    distances_block<4>(kind, rows + r, q, out + r, null + r);
    r += 4;
  }
  for (; r < count; ++r) distances_block<1>(kind, rows + r, q, out + r, null + r);
}

ValueResult eval_vector_distance(const Value& left, const Value& right, int kind) {
  if (left.is_null() || right.is_null()) return Value::null();
  if (!left.is(ValueTag::Vector) || !right.is(ValueTag::Vector))
    return Err{SqlError::type_mismatch("VECTOR", type_pair(left, right, " vs "))};
  const auto a = left.as_vector();
  const auto b = right.as_vector();
  if (a.size() != b.size())
    return Err{
        SqlError::invalid_value(fmt::format("vector dimension mismatch: {} vs {}", a.size(), b.size()))};
  // The one-row arithmetic of distances_block, without building a QueryVector.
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
