// Proven lower bounds of the SQL vector distances (vector_distance.hpp) from
// cheap single-precision sums, so that a scan keeping the nearest rows can
// turn a row away without its double-precision distance when the bound
// already shows the row cannot be among them. The deciding value stays the
// evaluator's distance: a bound only ever rejects a row whose distance is at
// least the bound.
//
// Per row, in single precision with fused multiply-adds, in any order:
//   L2              e  = sum (a[i] - b[i])^2
//   inner, cosine   e  = sum a[i] * b[i]  and  s = sum a[i]^2
// Each single-precision sum lies within dot_estimate_error_bound
// (common/vector_math.hpp) of both the true sum and any double-precision sum
// of the same terms (the evaluator's included), given upper bounds of the
// two norms. A row's own norm is bounded from its estimated sum of squares:
// with |s - S| <= r S + t (S the true sum), S <= (s + t) / (1 - r). From
// these, each distance's last steps (square root, product, quotient,
// difference) are bounded with a margin of a few units in the last place.
//
// Invariants:
// - Where a bound is a number, the evaluator's distance of that row is at
//   least that number (and a number: never NaN, never the NULL of a zero
//   vector under cosine).
// - Where nothing can be proven (a non-finite component or sum, a sum of
//   squares that may be zero, a query that is not finite or, for cosine, of
//   norm zero), the bound is -infinity: the caller measures the row.
#pragma once

#include <cstddef>
#include <vector>

#include "sql/eval/vector_distance.hpp"

namespace viduvurar::eval {

// The query vector as the bounds read it: its components as floats (the
// values the evaluator widened), an upper bound of its norm, for cosine the
// evaluator's sqrt of its squared norm, and the error terms of sums of its
// dimension (made once per query, not once per batch of rows).
struct DistanceBoundQuery {
  std::vector<float> components;
  double norm_hi = 0.0;
  double norm = 0.0;    // std::sqrt(QueryVector::squared_norm)
  bool usable = false;  // every component finite (and, for cosine, a norm above zero)
  double relative_error = 0.0;  // see Margins in the source
  double absolute_error = 0.0;
  double widen = 1.0;
};
DistanceBoundQuery make_distance_bound_query(VectorDistanceKind kind, const QueryVector& q);

// For `count` rows (rows[r] as vector_distance takes them: little-endian
// floats at any alignment, q.components.size() of them), out[r] is a lower
// bound of vector_distance(kind, rows[r], ...) under the invariants above.
void vector_distance_lower_bounds(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                                  const DistanceBoundQuery& q, double* out);
// The same without vector registers (what a CPU without AVX2 and FMA runs).
void vector_distance_lower_bounds_portable(VectorDistanceKind kind, const unsigned char* const* rows,
                                           std::size_t count, const DistanceBoundQuery& q, double* out);

}  // namespace viduvurar::eval
