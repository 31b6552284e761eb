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

// "Is the row's lower bound at least `worst`?" for one worst kept distance,
// made when that distance changes: the bound's last square root (L2) or its
// quotient and the root under it (cosine) are folded into a threshold once,
// so that a row is decided by a product and a comparison. `folded` false:
// no threshold was proven (cosine with a worst distance near 1 or above, a
// threshold that overflows) and rows are decided through their bounds.
// Invariant: a row the threshold rejects is one whose computed lower bound
// is at least `worst` (never a row the bound would keep); the threshold
// sits within a few units in the last place of the bound's own cut, so it
// turns away all but a vanishing few of the rows the bound turns away.
struct DistanceRejection {
  double worst = 0.0;
  bool folded = false;
  double threshold = 0.0;  // L2: least bound radicand turned away; cosine: see the source
};
DistanceRejection make_distance_rejection(VectorDistanceKind kind, const DistanceBoundQuery& q, double worst);

// rejected[r]: the lower bound of rows[r] (as vector_distance_lower_bounds
// gives it) is at least `r.worst`, under the invariant above. `worst` must be
// finite.
void vector_distance_rejections(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                                const DistanceBoundQuery& q, const DistanceRejection& r, bool* rejected);
void vector_distance_rejections_portable(VectorDistanceKind kind, const unsigned char* const* rows,
                                         std::size_t count, const DistanceBoundQuery& q,
                                         const DistanceRejection& r, bool* rejected);

}  // namespace viduvurar::eval
