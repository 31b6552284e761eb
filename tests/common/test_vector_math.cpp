#include "common/vector_math.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <cstddef>
#include <vector>

namespace viduvurar {
namespace {

// Small integers keep every product and sum exact, so both L2 forms and the
// double-precision kernels must give the exact reference whatever their order.
std::vector<float> ints(std::size_t n, int seed) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((static_cast<int>(i) * 7 + seed) % 11 - 5);
  return v;
}

TEST(VectorMath, ExactCasesOverEveryRemainder) {
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
    const auto a = ints(n, 1), b = ints(n, 4);
    double l2 = 0, dot = 0;
    for (std::size_t i = 0; i < n; ++i) {
      l2 += (a[i] - b[i]) * (a[i] - b[i]);
      dot += double(a[i]) * b[i];
    }
    SCOPED_TRACE(n);
    EXPECT_EQ(l2_squared_four_lanes(a, b), static_cast<float>(l2));
    if (cpu_has_avx2_fma()) {
      EXPECT_EQ(l2_squared_eight_lanes(a, b), static_cast<float>(l2));
    }
    EXPECT_EQ(l2_squared(a, b), static_cast<float>(l2));
    EXPECT_EQ(dot_product(a, b), dot);
    EXPECT_EQ(inner_product(a, b), static_cast<float>(dot));
    EXPECT_EQ(metric_distance(Metric::Inner, a, b), -static_cast<float>(dot));
  }
}

TEST(VectorMath, WideDotProductGivesThePlainBits) {
  // Values whose products and sums round: the wide form must round the same.
  std::vector<float> a(1027), b(1027);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = std::sin(static_cast<float>(i) * 0.37f) * 1e3f;
    b[i] = std::cos(static_cast<float>(i) * 1.3f) / 7.0f;
  }
  for (std::size_t n : {0u, 3u, 4u, 5u, 128u, 1027u}) {
    const std::span<const float> x(a.data(), n), y(b.data(), n);
    double s[4] = {0, 0, 0, 0};
    const std::size_t m = n & ~std::size_t{3};
    for (std::size_t i = 0; i < m; i += 4)
      for (std::size_t j = 0; j < 4; ++j) {
        const double p = static_cast<double>(x[i + j]) * static_cast<double>(y[i + j]);
        s[j] = s[j] + p;
      }
    double t = (s[0] + s[2]) + (s[1] + s[3]);
    for (std::size_t i = m; i < n; ++i) {
      const double p = static_cast<double>(x[i]) * static_cast<double>(y[i]);
      t = t + p;
    }
    EXPECT_EQ(dot_product(x, y), t) << n;
    EXPECT_EQ(l2_squared_kernel()(x.data(), y.data(), n), l2_squared(x, y)) << n;
  }
}

// Random values make every rounding count: the many-row form must still give
// each row's l2_squared bits, for every remainder of the dimension and of
// the row count.
TEST(VectorMath, ManyRowL2GivesTheOneRowBits) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  for (std::size_t n : {1u, 7u, 8u, 13u, 128u}) {
    std::vector<float> q(n), rows(11 * n);
    for (float& x : q) x = normal(rng);
    for (float& x : rows) x = normal(rng);
    for (std::size_t count : {1u, 4u, 5u, 11u}) {
      std::vector<float> out(count);
      l2_squared_rows(q, rows.data(), count, out.data());
      // The same rows by pointer, last first.
      std::vector<const float*> each(count);
      std::vector<float> out_each(count);
      for (std::size_t r = 0; r < count; ++r) each[r] = rows.data() + (count - 1 - r) * n;
      l2_squared_each(q, each.data(), count, out_each.data());
      for (std::size_t r = 0; r < count; ++r) {
        SCOPED_TRACE(testing::Message() << "n " << n << " count " << count << " row " << r);
        const float one = l2_squared(q, std::span<const float>(rows.data() + r * n, n));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[r]), std::bit_cast<std::uint32_t>(one));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out_each[count - 1 - r]), std::bit_cast<std::uint32_t>(one));
      }
    }
  }
}

// The many-row dot product must give each row's dot_product bits, for every
// remainder of the dimension (blocks of four) and of the row count (groups
// of eight, then four, then one), over float rows and rows widened to
// double. Its fused multiply-adds rely on exact
// products: values from subnormal to near the float maximum check that too.
TEST(VectorMath, ManyRowDotProductGivesTheOneRowBits) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::uniform_int_distribution<int> exponent(-140, 120);
  for (std::size_t n : {1u, 3u, 4u, 6u, 8u, 13u, 17u, 384u}) {
    std::vector<float> q(n), rows(33 * n);
    for (float& x : q) x = normal(rng);
    q[n - 1] = std::ldexp(normal(rng), exponent(rng));
    for (float& x : rows) x = normal(rng);
    // Row 2 (read last but two) at extreme magnitudes, row 5 all zero.
    for (std::size_t i = 0; i < n; ++i) rows[2 * n + i] = std::ldexp(normal(rng), exponent(rng));
    for (std::size_t i = 0; i < n; ++i) rows[5 * n + i] = 0.0f;
    for (std::size_t count = 0; count <= 33; ++count) {
      std::vector<const float*> each(count);
      std::vector<double> out(count);
      for (std::size_t r = 0; r < count; ++r) each[r] = rows.data() + (count - 1 - r) * n;
      dot_product_each(q, each.data(), count, out.data());
      // The same rows widened to double first.
      std::vector<double> wide(count * n), out_wide(count);
      std::vector<const double*> each_wide(count);
      for (std::size_t r = 0; r < count; ++r) {
        widen(std::span<const float>(each[r], n), wide.data() + r * n);
        each_wide[r] = wide.data() + r * n;
      }
      dot_product_each_widened(q, each_wide.data(), count, out_wide.data());
      for (std::size_t r = 0; r < count; ++r) {
        SCOPED_TRACE(testing::Message() << "n " << n << " count " << count << " row " << r);
        const double one = dot_product(q, std::span<const float>(each[r], n));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[r]), std::bit_cast<std::uint64_t>(one));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out_wide[r]), std::bit_cast<std::uint64_t>(one));
      }
    }
  }
}

// The single-precision estimate must lie within its stated bound of the
// double-precision dot for every remainder of the dimension (blocks of
// eight) and of the row count: ordinary rows, rows that cancel almost to
// zero (the error is then large beside the result, not beside the norms),
// rows at tiny and large magnitudes, and an all-zero row.
TEST(VectorMath, DotEstimateStaysWithinItsBound) {
  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-140, 56);
  auto norm = [](const float* v, std::size_t n) { return std::sqrt(dot_product({v, n}, {v, n})); };
  for (std::size_t n : {1u, 7u, 8u, 9u, 16u, 37u, 384u, 1031u}) {
    constexpr std::size_t kRows = 19;
    std::vector<float> q(n), rows(kRows * n);
    for (float& x : q) x = normal(rng);
    for (float& x : rows) x = normal(rng);
    for (std::size_t i = 0; i < n; ++i) {
      rows[1 * n + i] = q[i] * (i % 2 == 0 ? 1.0f : -1.0f);      // cancels
      rows[2 * n + i] = std::ldexp(normal(rng), exponent(rng));  // tiny to large terms
      rows[3 * n + i] = std::ldexp(q[i], -130);                  // below the normal range
      rows[4 * n + i] = 0.0f;
      rows[5 * n + i] = q[i] + std::ldexp(normal(rng), -20);  // almost q itself
    }
    const std::size_t counts[] = {0, 1, 7, 8, 9, kRows};
    for (std::size_t count : counts) {
      std::vector<const float*> each(count);
      std::vector<float> out(count);
      for (std::size_t r = 0; r < count; ++r) each[r] = rows.data() + r * n;
      dot_product_each_estimate(q, each.data(), count, out.data());
      for (std::size_t r = 0; r < count; ++r) {
        SCOPED_TRACE(testing::Message() << "n " << n << " count " << count << " row " << r);
        ASSERT_TRUE(std::isfinite(out[r]));
        const double exact = dot_product(q, {each[r], n});
        const double bound = dot_estimate_error_bound(n, norm(q.data(), n), norm(each[r], n));
        EXPECT_LE(std::fabs(static_cast<double>(out[r]) - exact), bound);
      }
    }
  }
  // Unit vectors of 384 dimensions: the bracket is narrow enough to settle
  // pairs whose cosine distances differ in the fifth decimal.
  EXPECT_LT(dot_estimate_error_bound(384, 1.0, 1.0), 3e-5);
}

TEST(VectorMath, DotProductKeepsItsLaneOrder) {
  // 1e16 + 1 - 1e16 loses the 1 unless the lanes are combined as written:
  // lanes 0 and 2 hold 1e16 and -1e16, lane 1 holds the 1.
  const std::vector<float> a = {1e16f, 1.0f, -1e16f, 0.0f};
  const std::vector<float> b = {1.0f, 1.0f, 1.0f, 0.0f};
  EXPECT_EQ(dot_product(a, b), 1.0);  // (s0 + s2) + (s1 + s3)
}

TEST(VectorMath, CosineAndNormalizeEdges) {
  const std::vector<float> zero = {0, 0}, x = {1, 0}, y = {0, 1}, neg = {-1, 0};
  EXPECT_EQ(cosine_distance(zero, x), 1.0f);
  EXPECT_EQ(cosine_distance(x, y), 1.0f);
  EXPECT_EQ(cosine_distance(x, neg), 2.0f);
  EXPECT_EQ(cosine_distance(x, x), 0.0f);
  EXPECT_TRUE(std::signbit(inner_product({}, {})));
  EXPECT_FALSE(std::signbit(metric_distance(Metric::Inner, {}, {})));

  std::vector<float> v = {3, 4};
  normalize(v);
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
  std::vector<float> z = {0, 0};
  normalize(z);
  EXPECT_EQ(z, (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace viduvurar
