// The SQL vector distances (<->, <#>, <=>) over raw float32 components: the
// arithmetic behind eval_vector_distance, shared with executors that read a
// VECTOR cell in place instead of building a value for it.
//
// Every component is widened to double and each sum is taken in index order
// from 0.0, one rounding per product and per addition (this file's unit is
// built without contraction into fused multiply-adds):
//   L2      sqrt(sum (a[i] - b[i])^2)
//   inner   -(sum a[i] * b[i])
//   cosine  1 - dot / (sqrt(sum a[i]^2) * sqrt(sum b[i]^2)); no value (SQL
//           NULL) when that product is 0
// eval_vector_distance (binary_ops.hpp) is the one-row form over two
// values. The forms here read the left operand's stored components in place;
// the many-row form computes several rows side by side, each row's sums
// still in index order, so every form gives bit for bit the same result; the
// side-by-side rows only hide the latency of the additions. Where the CPU
// has AVX2 the many-row form keeps four rows in one register, a lane per
// row, with the same operations in the same order; with AVX-512, eight, and
// sixteen rows in two such registers side by side. There the products of <#>
// and <=> (a float times a float, exact in double) are fused into their
// sums: one rounding either way, the same bits. A NaN distance from a
// many-row form is measured again by the one-row form (which NaN a sum
// passes on depends on its operands' order).
//
// A `QueryVector` holds the right operand once: its components as doubles
// and, for cosine, its squared norm (the same index-order sum the one-row
// form takes per call).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace viduvurar::eval {

enum class VectorDistanceKind : int { L2 = 0, Inner = 1, Cosine = 2 };

struct QueryVector {
  std::vector<double> components;
  double squared_norm = 0.0;  // sum of components^2 in index order
};
QueryVector make_query_vector(std::span<const float> b);

// The distance of the q.components.size() little-endian floats at `a` (any
// alignment: a stored cell's payload) to `q`; nullopt only for a cosine
// whose norm product is 0.
std::optional<double> vector_distance(VectorDistanceKind kind, const unsigned char* a, const QueryVector& q);

// The distances of `count` rows (rows[r] as `a` above) to `q`; out[r] is the
// distance, null[r] true where the one-row form gives no value.
void vector_distances(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                      const QueryVector& q, double* out, bool* null);
// The same without the AVX-512 form (what a CPU without it runs; without
// AVX2 it is the portable form).
void vector_distances_avx2(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                           const QueryVector& q, double* out, bool* null);
// The same without either (what a CPU without AVX2 runs).
void vector_distances_portable(VectorDistanceKind kind, const unsigned char* const* rows, std::size_t count,
                               const QueryVector& q, double* out, bool* null);

}  // namespace viduvurar::eval
