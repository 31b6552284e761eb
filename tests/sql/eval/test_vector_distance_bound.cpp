// The lower bounds of the SQL vector distances: wherever a bound is a
// number, the evaluator's distance of that row is a number at least as
// large; where the evaluator gives NULL or NaN, or a sum may overflow, no
// bound is claimed; and for ordinary rows the bound sits close enough below
// the distance to turn rows away. The folded test of a bound against a worst
// kept distance turns away only rows the bound turns away, and nearly all
// of them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "sql/eval/binary_ops.hpp"
#include "sql/eval/vector_distance.hpp"
#include "sql/eval/vector_distance_bound.hpp"

#include "vector_value_util.hpp"

namespace viduvurar::eval {
namespace {

using sql::Value;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using testing::vector_value;

// The evaluator's distance, none for NULL.
std::optional<double> evaluated_distance(int kind, const std::vector<float>& a, const std::vector<float>& b) {
  auto r = eval_vector_distance(vector_value(a), vector_value(b), kind);
  EXPECT_TRUE(r.ok());
  if (r->is_null()) return std::nullopt;
  return r->as_real();
}

// Rows stored at odd offsets, as cells sit in a record.
struct StoredRows {
  std::vector<unsigned char> bytes;
  std::vector<const unsigned char*> at;
  explicit StoredRows(const std::vector<std::vector<float>>& rows) {
    const std::size_t dim = rows.empty() ? 0 : rows[0].size();
    bytes.resize(1 + rows.size() * (4 * dim + 3));
    std::size_t off = 1;
    for (const auto& r : rows) {
      if (dim) std::memcpy(bytes.data() + off, r.data(), 4 * dim);
      at.push_back(bytes.data() + off);
      off += 4 * dim + 3;
    }
  }
};

// Checks every row of `rows` against query `q` under each kind and both
// forms; answers how many rows had a bound within `slack` of their distance
// (relative to max(1, |distance|)).
std::size_t check_rows(const std::vector<float>& q, const std::vector<std::vector<float>>& rows, double slack) {
  const StoredRows stored(rows);
  const QueryVector query = make_query_vector(q);
  std::size_t tight = 0;
  for (const int kind : {0, 1, 2}) {
    const auto k = static_cast<VectorDistanceKind>(kind);
    const DistanceBoundQuery bq = make_distance_bound_query(k, query);
    std::vector<double> fast(rows.size()), portable(rows.size());
    vector_distance_lower_bounds(k, stored.at.data(), rows.size(), bq, fast.data());
    vector_distance_lower_bounds_portable(k, stored.at.data(), rows.size(), bq, portable.data());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(::testing::Message() << "dim " << q.size() << " kind " << kind << " row " << r);
      const std::optional<double> d = evaluated_distance(kind, rows[r], q);
      for (const double bound : {fast[r], portable[r]}) {
        EXPECT_FALSE(std::isnan(bound));
        if (bound == -std::numeric_limits<double>::infinity()) continue;
        if (!d) {
          ADD_FAILURE() << "a bound " << bound << " for a NULL distance";
          continue;
        }
        EXPECT_FALSE(std::isnan(*d)) << "a bound " << bound << " for a NaN distance";
        EXPECT_LE(bound, *d);
      }
      if (d && std::isfinite(*d) && fast[r] >= *d - slack * std::max(1.0, std::fabs(*d))) ++tight;
    }
  }
  return tight;
}

// For each worst kept distance of `worsts`, both forms of the rejection
// test against the bounds of the same form (the two forms' sums differ in
// their last bits): every row turned away has a bound, and so a distance,
// at least that worst; answers how many rows the bounds turn away that the
// tests keep.
std::size_t check_rejections(VectorDistanceKind k, const std::vector<float>& q,
                             const std::vector<std::vector<float>>& rows, const std::vector<double>& worsts) {
  const StoredRows stored(rows);
  const DistanceBoundQuery bq = make_distance_bound_query(k, make_query_vector(q));
  std::vector<double> fast_lower(rows.size()), portable_lower(rows.size());
  vector_distance_lower_bounds(k, stored.at.data(), rows.size(), bq, fast_lower.data());
  vector_distance_lower_bounds_portable(k, stored.at.data(), rows.size(), bq, portable_lower.data());
  std::size_t missed = 0;
  for (const double worst : worsts) {
    const DistanceRejection r = make_distance_rejection(k, bq, worst);
    std::unique_ptr<bool[]> fast(new bool[rows.size()]), portable(new bool[rows.size()]);
    vector_distance_rejections(k, stored.at.data(), rows.size(), bq, r, fast.get());
    vector_distance_rejections_portable(k, stored.at.data(), rows.size(), bq, r, portable.get());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(k) << " dim " << q.size() << " worst "
                                        << worst << " row " << i << " bound " << fast_lower[i]);
      const std::optional<double> d = evaluated_distance(static_cast<int>(k), rows[i], q);
      for (const auto& [rejected, lower] : {std::pair{fast[i], fast_lower[i]}, {portable[i], portable_lower[i]}}) {
        missed += lower >= worst && !rejected;
        if (!rejected) continue;
        EXPECT_GE(lower, worst);
        EXPECT_TRUE(d.has_value());
        if (d) {
          EXPECT_GE(*d, worst);
        }
      }
    }
  }
  return missed;
}

TEST(VectorDistanceBound, BoundsNeverExceedTheDistanceAndAreTightOnOrdinaryRows) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const std::size_t dim : {1u, 2u, 3u, 7u, 8u, 9u, 17u, 128u, 1031u}) {
    std::vector<float> q(dim);
    for (float& x : q) x = normal(rng);
    std::vector<std::vector<float>> rows(37, std::vector<float>(dim));
    for (auto& r : rows)
      for (float& x : r) x = normal(rng);
    // Every ordinary row under every kind has a bound close below its
    // distance: the worst-case rounding of n single-precision terms grows
    // with n (about n 2^-24 of the norm product).
    EXPECT_EQ(check_rows(q, rows, 1e-4 * static_cast<double>(dim)), 3 * rows.size()) << "dim " << dim;
  }
}

TEST(VectorDistanceBound, SpecialRowsGetNoBoundOrASoundOne) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  const float huge = 3.0e38f;  // its square overflows single precision
  for (const std::size_t dim : {1u, 3u, 8u, 13u, 128u}) {
    std::vector<float> q(dim);
    for (float& x : q) x = normal(rng);
    auto row = [&](auto&& f) {
      std::vector<float> r(dim);
      for (std::size_t i = 0; i < dim; ++i) r[i] = f(i);
      return r;
    };
    const std::vector<std::vector<float>> rows = {
        row([&](std::size_t i) { return q[i]; }),                    // the query itself: L2 0, cosine ~0
        row([](std::size_t) { return 0.0f; }),                        // zero vector: cosine NULL
        row([](std::size_t) { return -0.0f; }),                       // negative zeros
        row([&](std::size_t i) { return -q[i]; }),                    // opposite: cosine ~2
        row([](std::size_t i) { return i == 0 ? kNaN : 1.0f; }),      // NaN
        row([](std::size_t i) { return i % 2 ? -kNaN : kNaN; }),      // NaNs of both signs
        row([](std::size_t i) { return i == 0 ? kInf : 0.0f; }),      // infinity
        row([](std::size_t i) { return i == 0 ? -kInf : 1.0f; }),
        row([&](std::size_t i) { return i % 2 ? huge : -huge; }),     // overflowing sums
        row([](std::size_t) { return std::numeric_limits<float>::max(); }),
        row([](std::size_t) { return 1.0e19f; }),                     // squares near single precision's limit
        row([](std::size_t) { return std::numeric_limits<float>::denorm_min(); }),  // squares underflow
        row([](std::size_t i) { return i % 3 ? 1e-30f : -1e-25f; }),
        row([&](std::size_t i) { return q[i] * (1.0f + 1e-7f); }),   // a near tie with the query
        row([&](std::size_t i) { return i + 1 < dim ? q[i] : -q[i]; }),
        row([&](std::size_t i) { return -q[i] * 1e20f; }),
    };
    check_rows(q, rows, 0.0);
    for (const auto k : {VectorDistanceKind::L2, VectorDistanceKind::Inner, VectorDistanceKind::Cosine})
      check_rejections(k, q, rows, {0.0, 1e-12, 0.5, 1.0, 1.9, 3.0, 1e30});
  }
}

TEST(VectorDistanceBound, OrthogonalAndCancellingRows) {
  // Dot products that cancel to (near) zero: the bound must allow for the
  // rounding of the large terms, not of the small result.
  for (const std::size_t dim : {2u, 8u, 64u, 129u}) {
    std::vector<float> q(dim);
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < dim; ++i) q[i] = i % 2 ? 1e10f : -1e10f;
    for (const float scale : {1.0f, 1e-20f, 1e15f, 3e-39f}) {
      std::vector<float> r(dim);
      for (std::size_t i = 0; i < dim; ++i) r[i] = scale * (1.0f + static_cast<float>(i % 5) * 0x1p-23f);
      rows.push_back(r);
    }
    check_rows(q, rows, 0.0);
  }
}

TEST(VectorDistanceBound, UnusableQueriesClaimNothing) {
  const std::vector<std::vector<float>> queries = {{0.0f, 0.0f, 0.0f}, {kNaN, 1.0f, 2.0f}, {kInf, 0.0f, 0.0f}};
  const std::vector<std::vector<float>> rows = {{1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}, {-1.0f, 5.0f, 0.5f}};
  const StoredRows stored(rows);
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    for (const int kind : {0, 1, 2}) {
      const auto k = static_cast<VectorDistanceKind>(kind);
      const DistanceBoundQuery bq = make_distance_bound_query(k, make_query_vector(queries[qi]));
      // The zero query has a direction under no kind but cosine needs one.
      const bool usable = qi == 0 && k != VectorDistanceKind::Cosine;
      EXPECT_EQ(bq.usable, usable) << "query " << qi << " kind " << kind;
      std::vector<double> out(rows.size());
      vector_distance_lower_bounds(k, stored.at.data(), rows.size(), bq, out.data());
      // Nor does the folded test turn anything away.
      const DistanceRejection rejection = make_distance_rejection(k, bq, 0.5);
      bool rejected[3] = {true, true, true};
      vector_distance_rejections(k, stored.at.data(), rows.size(), bq, rejection, rejected);
      if (!usable) {
        EXPECT_FALSE(rejection.folded);
        for (std::size_t r = 0; r < rows.size(); ++r)
          EXPECT_FALSE(rejected[r]) << "query " << qi << " kind " << kind << " row " << r;
      }
      for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!usable) {
          EXPECT_EQ(out[r], -std::numeric_limits<double>::infinity());
        }
        const std::optional<double> d = evaluated_distance(kind, rows[r], queries[qi]);
        if (out[r] != -std::numeric_limits<double>::infinity()) {
          ASSERT_TRUE(d.has_value());
          EXPECT_LE(out[r], *d);
        }
      }
    }
  }
}

TEST(VectorDistanceBound, RejectionsTurnAwayWhatTheBoundsTurnAway) {
  std::mt19937 rng(23);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const std::size_t dim : {1u, 3u, 8u, 13u, 128u}) {
    std::vector<float> q(dim);
    for (float& x : q) x = normal(rng);
    std::vector<std::vector<float>> rows(203, std::vector<float>(dim));
    for (auto& r : rows)
      for (float& x : r) x = normal(rng);
    rows[0] = q;                                                          // distance 0 (L2), ~0 (cosine)
    for (std::size_t i = 0; i < dim; ++i) rows[1][i] = -q[i];             // cosine ~2
    rows[2] = std::vector<float>(dim, 0.0f);                              // cosine NULL
    for (const auto k : {VectorDistanceKind::L2, VectorDistanceKind::Inner, VectorDistanceKind::Cosine}) {
      const DistanceBoundQuery bq = make_distance_bound_query(k, make_query_vector(q));
      std::vector<double> lower(rows.size());
      const StoredRows stored(rows);
      vector_distance_lower_bounds(k, stored.at.data(), rows.size(), bq, lower.data());
      // Worst distances between the bounds (where the folded test must turn
      // away every row the bound does), at bounds exactly (ties) and just
      // above them, and at the edges: zero, negative, near and beyond
      // cosine's 1.
      std::vector<double> sorted;
      for (const double b : lower)
        if (std::isfinite(b)) sorted.push_back(b);
      std::sort(sorted.begin(), sorted.end());
      std::vector<double> between, at;
      for (std::size_t i = 0; i + 1 < sorted.size(); i += 7) {
        if (sorted[i + 1] - sorted[i] > 1e-9 * std::max(1.0, std::fabs(sorted[i])))
          between.push_back(sorted[i] + (sorted[i + 1] - sorted[i]) / 2);
        at.push_back(sorted[i]);
        // Just above a bound: that row stays.
        at.push_back(std::nextafter(sorted[i], std::numeric_limits<double>::infinity()));
        at.push_back(sorted[i] + std::fabs(sorted[i]) * 0x1p-36);
      }
      at.insert(at.end(), {0.0, -0.0, -1.0, 0.999, 1.0, 1.0001, 1.5, 2.0, 1e300, -1e300});
      EXPECT_EQ(check_rejections(k, q, rows, between), 0u) << "dim " << dim << " kind " << static_cast<int>(k);
      const std::size_t missed_at = check_rejections(k, q, rows, at);
      // At a tie the folded test may keep the tied row (a few units in the
      // last place of margin); between the bounds it keeps none.
      EXPECT_LE(missed_at, 2 * at.size()) << "dim " << dim << " kind " << static_cast<int>(k);
    }
  }
}

}  // namespace
}  // namespace viduvurar::eval
