/*
 * Checks the pieces beneath the vector index, from the admission of raw values to the order of
 * distances. Values pass through PointStore or validate_finite_values, whose refusals are compared
 * as text, so a change of wording fails here. Distances, norms and order keys are mostly compared
 * exactly and not within a tolerance, because the batch forms have to agree with the one-call
 * forms bit for bit. The allocation and filter tests stand apart, and each test builds its own
 * data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "vector/ann/alloc.hpp"
#include "vector/ann/distance.hpp"
#include "vector/ann/filter.hpp"
#include "vector/ann/float_text.hpp"
#include "vector/ann/point.hpp"

namespace viduvurar::zoziz {
namespace {

WipedVec<float> wv(std::vector<float> v) { return WipedVec<float>(v.begin(), v.end()); }

// Gives an empty string for an accepted store, so the tests can state success and refusal in the
// same form.
std::string store_error(std::vector<float> data, std::size_t dim, AttributeColumns cols = {}) {
  auto r = PointStore::create(wv(std::move(data)), dim, std::move(cols));
  return r.ok() ? "" : r.error().display();
}

TEST(ZozizError, DisplayAndDebugForms) {
  EXPECT_EQ(ZozizError::invalid_input("m_local must be greater than zero").display(),
            "invalid input: m_local must be greater than zero");
  EXPECT_EQ(ZozizError::invalid_format("x").display(), "invalid format: x");
  EXPECT_EQ(ZozizError::overflow("y").display(), "overflow: y");
  EXPECT_EQ(ZozizError::cancelled().display(), "cancelled: the index build was cancelled");
  EXPECT_EQ(ZozizError::cancelled().debug(), "Cancelled(\"the index build was cancelled\")");
  EXPECT_EQ(ZozizError::invalid_input("m_local must be greater than zero").debug(),
            "InvalidInput(\"m_local must be greater than zero\")");
  // The debug form quotes the message and escapes the quotes inside it.
  EXPECT_EQ(ZozizError::overflow("a \"b\"").debug(), "Overflow(\"a \\\"b\\\"\")");
  // Pins the enumerator's number, so reordering the kinds fails.
  EXPECT_EQ(static_cast<int>(ZozizError::Kind::Overflow), 2);
}

TEST(FloatText, ShortestPlainDecimal) {
  EXPECT_EQ(float_text(1e19f), "10000000000000000000");
  EXPECT_EQ(double_text(magnitude_limit(1)), "6521908718298356000");
  // The bound shrinks with the square root of the dimension: 6.52e18 / 1.414 is about 4.61e18. Two
  // opposite values at the bound for dimension 1 lie about 1.30e19 apart, and the square, about
  // 1.70e38, still fits a float (largest about 3.40e38).
  EXPECT_EQ(double_text(magnitude_limit(2)), "4611685880988432400");
  EXPECT_EQ(float_text(std::nanf("")), "NaN");
  EXPECT_EQ(float_text(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(double_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(double_text(0.1), "0.1");
  // The shortest text depends on the type: 0.1f widened to double is not the double nearest to
  // 0.1, so it needs more digits to read back.
  EXPECT_EQ(double_text(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(float_text(-0.0f), "-0");
  EXPECT_EQ(double_text(1.0002), "1.0002");
  EXPECT_EQ(float_text(1.5e-7f), "0.00000015");
}

TEST(PointStore, ChecksInOrder) {
  EXPECT_EQ(store_error({1, 2, 3}, 0), "invalid input: vector dimension must be greater than zero");
  EXPECT_EQ(store_error(std::vector<float>(10, 1.0f), 3),
            "invalid input: vector data length 10 must be divisible by dimension 3");
  // No data is a valid store of zero points, provided that each attribute column is empty too.
  EXPECT_EQ(store_error({}, 4), "");
  EXPECT_EQ(store_error({}, 4, {{}}), "");
  EXPECT_EQ(store_error({}, 4, {{7}}), "invalid input: attribute column 0 length 1 must equal point count 0");
  const std::string bound = double_text(magnitude_limit(2));
  // The flat index runs across points: 5 is the second component of point 2.
  EXPECT_EQ(store_error({0, 0, 0, 0, 0, std::nanf(""), 0, 0}, 2),
            "invalid input: vector value at flat index 5 must be finite with absolute magnitude at most " + bound +
                " for dimension 2, got NaN");
  // The first bad value wins: an infinity before the NaN.
  EXPECT_EQ(store_error({0, INFINITY, 0, 0, 0, std::nanf("")}, 2),
            "invalid input: vector value at flat index 1 must be finite with absolute magnitude at most " + bound +
                " for dimension 2, got inf");
  // Values are checked before the columns.
  EXPECT_EQ(store_error({NAN, 0}, 2, {{1, 2}}).substr(0, 41), "invalid input: vector value at flat index");
  // 6.5e18 lies just under the bound of about 6.52e18. The next value exceeds it by magnitude, so
  // the sign does not matter.
  EXPECT_EQ(store_error({6.5e18f}, 1), "");
  EXPECT_EQ(store_error({-6.6e18f}, 1),
            "invalid input: vector value at flat index 0 must be finite with absolute magnitude at most "
            "6521908718298356000 for dimension 1, got -6600000000000000000");
}

TEST(PointStore, AccessorsAndDistinctCounts) {
  auto s = PointStore::create(wv({1, 2, 3, 4, 5, 6}), 2, {{5, 1, 5}, {0, 0, 0}, {1, 2, 3}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->len(), 3u);
  EXPECT_EQ(s->vector(1)[0], 3.0f);
  // The point comes first, then the column. The reverse reading, column 2 at point 0, would give
  // 1.
  EXPECT_EQ(s->attribute(2, 0), 5u);
  EXPECT_EQ(s->distinct_value_count(0), 2u);
  EXPECT_EQ(s->distinct_value_count(1), 1u);
  EXPECT_EQ(s->distinct_value_count(2), 3u);
  // With three points and three columns, index 3 is one past the end, and the accessors throw
  // instead of reading there.
  EXPECT_THROW((void)s->attribute(3, 0), InternalFailure);
  EXPECT_THROW((void)s->distinct_value_count(3), InternalFailure);
}

TEST(Validate, LabelsAndDimension) {
  const std::vector<float> q = {1e19f};
  EXPECT_EQ(validate_finite_values("query", q, 1).error().display(),
            "invalid input: query value at flat index 0 must be finite with absolute magnitude at most "
            "6521908718298356000 for dimension 1, got 10000000000000000000");
  // 1e19 would be refused as a value too, but the zero dimension is reported first.
  EXPECT_EQ(validate_finite_values("binary-code vector", q, 0).error().display(),
            "invalid input: binary-code vector dimension must be greater than zero");
  // A value exactly at the bound passes (it is not a float: the nearest
  // float below it passes, the next one above fails).
  const double limit = magnitude_limit(768);
  // The cast may round the limit up or down; one step towards zero is below it in both cases.
  const float below = std::nextafter(static_cast<float>(limit), 0.0f);
  const float above = std::nextafter(below, INFINITY);
  EXPECT_TRUE(validate_finite_values("v", std::vector<float>{below}, 768).ok());
  // If the cast rounded down, above is still within the limit and must pass, so the expectation is
  // worked out from the limit and not fixed.
  EXPECT_EQ(static_cast<double>(above) > limit, !validate_finite_values("v", std::vector<float>{above}, 768).ok());
}

TEST(Distance, MetricsAndNorms) {
  const std::vector<float> a = {1, 2}, b = {3, 4}, zero = {0, 0}, neg = {-3, -4}, twice = {6, 8};
  // The inner product is negated, 1*3 + 2*4 = 11 giving -11, so that smaller means nearer as with
  // the other metrics.
  EXPECT_EQ(distance_inner_product(a, b), -11.0f);
  EXPECT_EQ(distance_inner_product(std::span<const float>(), std::span<const float>()), 0.0f);
  // Negating an empty sum would give -0, which == cannot tell from 0, so the sign bit is checked
  // separately.
  EXPECT_FALSE(std::signbit(distance_inner_product(std::span<const float>(), std::span<const float>())));
  EXPECT_EQ(distance_l2_squared(a, b), 8.0f);
  // A zero vector has no direction; its cosine distance is fixed at 1, halfway between parallel
  // (0) and opposite (2).
  EXPECT_EQ(distance_cosine(zero, b), 1.0f);
  EXPECT_NEAR(distance_cosine(b, twice), 0.0f, 1e-7);
  EXPECT_EQ(distance_cosine(b, neg), 2.0f);
  EXPECT_EQ(distance(DistanceMetric::Inner, a, b), -11.0f);
  EXPECT_EQ(dot_f64_accumulate(a, b), 11.0);
  // With known norms: the same formula as cosine_distance.
  const double nb = std::sqrt(dot_f64_accumulate(b, b)), nt = std::sqrt(dot_f64_accumulate(twice, twice));
  EXPECT_EQ(distance_cosine_with_norms(b, nb, twice, nt), distance_cosine(b, twice));
  EXPECT_EQ(distance_cosine_with_norms(b, nb, zero, 0.0), 1.0f);
  EXPECT_EQ(distance_cosine_with_norms(b, nb, neg, nb), 2.0f);
  EXPECT_DEATH((void)distance_cosine_with_norms(a, 1, std::vector<float>{1}, 1), "cosine vectors must have equal lengths");
}

// The many-point cosine form gives each point's one-call bits, a zero norm's
// 1 and the clamped ends included, across the chunk, group and block
// remainders, over raw and unit-length (stored) points, from float rows and
// from rows widened to double.
TEST(Distance, ManyPointCosineGivesTheOnePointBits) {
  for (std::size_t n : {1u, 3u, 7u, 8u, 17u, 384u})
    for (bool unit : {false, true}) {
      std::vector<std::vector<float>> points;
      for (std::size_t p = 0; p < 70; ++p) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.7 * static_cast<double>(p * n + i)) * 3.0);
        // A zero row stays zero under normalize_rows, so the zero-norm case is covered in both
        // modes.
        if (p == 5) v.assign(n, 0.0f);
        if (unit) normalize_rows(v, n);
        points.push_back(v);
      }
      const std::vector<float> q = points[9];
      points[11] = q;  // distance 0 up to rounding, clamped at 1
      // Assigns q to point 12 and then flips the copy in place, which gives the opposite vector at
      // the far end of the range.
      for (float& x : points[12] = q) x = -x;
      const double qn = std::sqrt(dot_f64_accumulate(q, q));
      std::vector<const float*> rows;
      // wide gets its full size here because wide_rows keeps pointers into it, which a later
      // growth would leave dangling.
      std::vector<double> norms, wide(points.size() * n);
      std::vector<const double*> wide_rows;
      for (const auto& v : points) {
        // rows.size() serves as the index of the current point, so rows may only be extended after
        // both uses.
        widen(v, wide.data() + rows.size() * n);
        wide_rows.push_back(wide.data() + rows.size() * n);
        rows.push_back(v.data());
        norms.push_back(std::sqrt(dot_f64_accumulate(v, v)));
      }
      std::vector<std::size_t> counts = {64, 70};
      // Each count from 0 to 33, besides 64 and 70, so that whole groups and the various leftovers
      // are reached.
      for (std::size_t c = 0; c <= 33; ++c) counts.push_back(c);
      for (std::size_t count : counts) {
        std::vector<float> out(count);
        distance_cosine_with_norms_each(q, qn, rows.data(), norms.data(), count, out.data());
        std::vector<float> out_wide(count);
        distance_cosine_with_norms_each_widened(q, qn, wide_rows.data(), norms.data(), count, out_wide.data());
        for (std::size_t p = 0; p < count; ++p) {
          SCOPED_TRACE(::testing::Message() << "n " << n << " unit " << unit << " count " << count << " point " << p);
          const float one = distance_cosine_with_norms(q, qn, points[p], norms[p]);
          // Bits are compared because == would take -0 and 0 for equal.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(out[p]), std::bit_cast<std::uint32_t>(one));
          EXPECT_EQ(std::bit_cast<std::uint32_t>(out_wide[p]), std::bit_cast<std::uint32_t>(one));
        }
      }
    }
}

TEST(Distance, NormalizeRows) {
  std::vector<float> rows = {3, 4, 0, 0, 0, -2};
  normalize_rows(rows, 2);
  // (3, 4) is divided by 5 and (0, -2) by 2, while the zero row is left alone.
  EXPECT_EQ(rows, (std::vector<float>{0.6f, 0.8f, 0, 0, 0, -1}));
  EXPECT_THROW(normalize_rows(rows, 0), InternalFailure);
  // Six floats do not make whole rows of 4.
  EXPECT_THROW(normalize_rows(rows, 4), InternalFailure);
}

TEST(Distance, OrderKeysFollowTheTotalOrder) {
  const float values[] = {-INFINITY, -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f, INFINITY};
  for (std::size_t i = 1; i < std::size(values); ++i) EXPECT_LT(order_key(values[i - 1]), order_key(values[i]));
  // NaNs have a place as well: a positive one after +infinity, a negative one before -infinity. A
  // sort by key is thus well defined for any float.
  EXPECT_GT(order_key(std::nanf("")), order_key(INFINITY));
  EXPECT_LT(order_key(-std::nanf("")), order_key(-INFINITY));
  // Compares keys and not floats, since == would miss a lost sign of zero.
  for (float v : values) EXPECT_EQ(order_key(from_order_key(order_key(v))), order_key(v));
}

TEST(CosineNorms, UnitOrZeroVectorsOnly) {
  // The squared length 1.00005 is close enough to 1 to count as unit, while 1.0002 below is
  // refused.
  const float s = std::sqrt(1.00005f);
  auto ok = PointStore::create(wv({s, 0, 0, 0}), 2, {});
  ASSERT_TRUE(ok.ok());
  auto norms = CosineNorms::create(*ok, DistanceMetric::Cosine);
  ASSERT_TRUE(norms.ok());
  EXPECT_EQ(norms->size(), 2u);
  EXPECT_EQ((*norms)[1], 0.0);
  auto bad = PointStore::create(wv({1, 0, std::sqrt(1.0002f), 0}), 2, {});
  EXPECT_EQ(CosineNorms::create(*bad, DistanceMetric::Cosine).error().display().substr(0, 65),
            "invalid format: cosine point 1 must be zero or unit-normalized, g");
  // Other metrics need no norms: the same points pass under L2 and the list stays empty.
  auto l2 = CosineNorms::create(*bad, DistanceMetric::L2);
  ASSERT_TRUE(l2.ok());
  EXPECT_TRUE(l2->empty());
}

TEST(Alloc, FallibleReservations) {
  std::vector<double> v;
  // This many doubles exceeds what a vector can ever hold, so the request fails before any
  // allocation is tried.
  EXPECT_EQ(try_reserve(v, std::numeric_limits<std::size_t>::max()).error(), AllocFailure::CapacityOverflow);
  EXPECT_EQ(alloc_failure_text(AllocFailure::CapacityOverflow),
            "memory allocation failed because the computed capacity exceeded the collection's maximum");
  EXPECT_EQ(alloc_failure_text(AllocFailure::AllocatorError),
            "memory allocation failed because the memory allocator returned an error");
  EXPECT_TRUE(try_resize(v, 10).ok());
  EXPECT_EQ(v.size(), 10u);
}

// Index buffers: small ones on a cache line, large ones on a huge page;
// freeing one buffer leaves its neighbours mapped, and a mapping the kernel
// refuses is an allocation failure, not a bad pointer.
TEST(Alloc, IndexBuffers) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const std::size_t sizes[] = {1, 63, 64, 1000, kHuge - 1, kHuge, kHuge + 1, 5 * kHuge + 7};
  std::vector<std::pair<unsigned char*, std::size_t>> held;
  for (std::size_t bytes : sizes) {
    auto* p = static_cast<unsigned char*>(index_buffer_allocate(bytes));
    // 2 MiB is the switch: a request of kHuge - 1 bytes gets 64-byte alignment, kHuge itself a
    // huge-page boundary.
    const std::size_t align = bytes < kHuge ? 64 : kHuge;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << bytes;
    // Touches each 4096-byte step and the last byte, so a range that is not fully mapped would
    // fault here.
    for (std::size_t at = 0; at < bytes; at += 4096) p[at] = 1;
    p[bytes - 1] = 2;
    held.emplace_back(p, bytes);
  }
  // Frees every other buffer first, then reads and writes the ones between them. The size goes
  // back along with the pointer, so it must be the one allocated.
  for (std::size_t i = 0; i < held.size(); i += 2) index_buffer_free(held[i].first, held[i].second);
  for (std::size_t i = 1; i < held.size(); i += 2) {
    auto [p, bytes] = held[i];
    EXPECT_EQ(p[bytes - 1], 2) << bytes;
    for (std::size_t at = 0; at < bytes; at += 4096) p[at] = 3;
    index_buffer_free(p, bytes);
  }
  WipedVec<std::uint8_t> codes;
  // 2^62 bytes is within the container's maximum, so the failure comes from the allocator, unlike
  // the capacity overflow above.
  EXPECT_EQ(try_reserve(codes, std::size_t{1} << 62).error(), AllocFailure::AllocatorError);
  ASSERT_TRUE(try_resize(codes, 3 * kHuge).ok());
  codes.back() = 7;
  codes.resize(7 * kHuge);
  // Growing from 6 MiB to 14 MiB must carry the old contents over, up to the last byte.
  EXPECT_EQ(codes[3 * kHuge - 1], 7);
  IndexVec<std::uint32_t> rows(kHuge, 5);
  rows.push_back(6);
  EXPECT_EQ(rows[kHuge - 1], 5u);
  EXPECT_EQ(rows.back(), 6u);
}

struct FilterCase {
  std::vector<FilterConstraint> in;
  std::vector<FilterConstraint> out;
};

// Constraints come out sorted by attribute, with their values sorted and free of duplicates.
// Several on one attribute are intersected: {1, 2, 3} and {3, 4} leave {3}. Disjoint ones keep an
// empty value list, which differs from having no constraint at all.
TEST(Filter, Normalisation) {
  const FilterCase cases[] = {
      {{{2, {5, 1, 5}}, {0, {7}}}, {{0, {7}}, {2, {1, 5}}}},
      {{{3, {1, 2, 3}}, {3, {3, 4}}}, {{3, {3}}}},
      {{{3, {1}}, {3, {2}}}, {{3, {}}}},
      {{{1, {4, 5, 6}}, {1, {5, 6, 7}}, {1, {6, 5}}}, {{1, {5, 6}}}},
      {{{1, {6, 5}}, {1, {4, 5, 6}}, {1, {5, 6, 7}}}, {{1, {5, 6}}}},
      {{}, {}},
      {{{9, {2}}}, {{9, {2}}}},
      {{{0, {4294967295u, 0, 4294967295u}}}, {{0, {0, 4294967295u}}}},
  };
  for (const FilterCase& c : cases) {
    const Filter f = Filter::create(c.in);
    EXPECT_EQ(f.constraints(), c.out);
    // Strength counts the constraints left after merging, not their values, so three on one
    // attribute count as 1.
    EXPECT_EQ(f.strength(), c.out.size());
  }
}

}  // namespace
}  // namespace viduvurar::zoziz
