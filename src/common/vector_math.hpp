// Distance and normalisation kernels over float32 vectors, shared by the
// vector functions of the Python module and the vector index.
//
// - dot_product accumulates in double precision in a fixed order (four lanes
//   over blocks of four, combined as (s0 + s2) + (s1 + s3), then the tail), so
//   its result is bit-identical on every processor; with AVX2 the four lanes
//   are one register (multiply, then add: the same roundings).
// - l2_squared runs in single precision; on processors with AVX2 and FMA it
//   uses an eight-lane fused multiply-add form, elsewhere a four-lane form.
//   The two may differ in the last bits; the processor is asked once per
//   process.
// Every two-vector kernel requires equal lengths; callers check first.
#pragma once

#include <cstddef>
#include <span>

namespace viduvurar {

enum class Metric : unsigned char { L2 = 0, Inner = 1, Cosine = 2 };

// Whether the processor offers AVX2 and FMA (asked once, then cached).
bool cpu_has_avx2_fma() noexcept;
// Whether it also offers AVX-512 F and DQ with the 512-bit state saved by the
// system (asked once, then cached).
bool cpu_has_avx512_dq() noexcept;

double dot_product(std::span<const float> a, std::span<const float> b) noexcept;
// dot_product(a, rows[i]) into out[i] for `count` rows of a.size() floats
// anywhere in memory: the same bits as one call per row for finite values
// (eight rows at a time, then four; a NaN result may differ in its sign or
// payload).
void dot_product_each(std::span<const float> a, const float* const* rows, std::size_t count, double* out) noexcept;
// dot_product_each over rows already widened to double by `widen` (a.size()
// values each): the same bits, without widening a row at every call, for
// rows that meet many vectors.
void dot_product_each_widened(std::span<const float> a, const double* const* rows, std::size_t count,
                              double* out) noexcept;
// Single-precision estimates of dot_product(a, rows[i]) into out[i] for
// `count` rows of a.size() floats: fused lanes, eight rows at a time. For
// finite inputs an estimate that is finite lies within
// dot_estimate_error_bound(a.size(), |a|, |rows[i]|) of dot_product's result
// (the Euclidean norms; any upper bounds serve), so a comparison that is not
// near a tie is settled without the double-precision sum.
void dot_product_each_estimate(std::span<const float> a, const float* const* rows, std::size_t count,
                               float* out) noexcept;
// The bound above: single precision's rounding over n terms (whatever their
// order of summation), double precision's, and the underflow of tiny terms,
// each taken with a margin.
double dot_estimate_error_bound(std::size_t n, double norm_a, double norm_b) noexcept;
// Each float of v as a double into out[0 .. v.size()).
void widen(std::span<const float> v, double* out) noexcept;
// 1 - cos(a, b) clamped to [0, 2], rounded to float32; 1 for a zero vector.
float cosine_distance(std::span<const float> a, std::span<const float> b) noexcept;
// The sum of a[i] * b[i] in double precision from -0.0, rounded to float32.
float inner_product(std::span<const float> a, std::span<const float> b) noexcept;
float l2_squared(std::span<const float> a, std::span<const float> b) noexcept;
// The kernel behind l2_squared on this processor, for loops that call it
// millions of times (no length check: callers pass equal lengths).
using L2Kernel = float (*)(const float* a, const float* b, std::size_t n) noexcept;
L2Kernel l2_squared_kernel() noexcept;
// l2_squared(a, row) for `count` rows of a.size() floats stored one after
// another from `rows`, into out[0 .. count): the same bits as one call per
// row, several rows computed at once.
void l2_squared_rows(std::span<const float> a, const float* rows, std::size_t count, float* out) noexcept;
// l2_squared(a, rows[i]) into out[i] for `count` rows of a.size() floats
// anywhere in memory: the same bits as one call per row, four at a time.
void l2_squared_each(std::span<const float> a, const float* const* rows, std::size_t count, float* out) noexcept;
// The two forms behind l2_squared: four lanes (any processor) and eight
// fused lanes (AVX2 and FMA only; calling it elsewhere is a broken invariant).
float l2_squared_four_lanes(std::span<const float> a, std::span<const float> b) noexcept;
float l2_squared_eight_lanes(std::span<const float> a, std::span<const float> b) noexcept;
// The distance under a metric: squared L2, the negated inner product, or cosine distance.
float metric_distance(Metric metric, std::span<const float> a, std::span<const float> b) noexcept;
// Divides every element by the Euclidean norm in place; a zero or empty vector is left unchanged.
void normalize(std::span<float> v) noexcept;

}  // namespace viduvurar
