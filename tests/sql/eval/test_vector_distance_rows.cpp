// The in-place and many-row vector distances give bit for bit what the
// evaluator's distance gives for the same two values, whatever the batch
// size, the alignment of the stored components or the values in them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "sql/eval/binary_ops.hpp"
#include "sql/eval/vector_distance.hpp"

#include "vector_value_util.hpp"

namespace viduvurar::eval {
namespace {

using sql::Value;

using testing::vector_value;

// What the evaluator gives, as bits (0 for NULL, flagged).
struct Expected {
  bool null;
  std::uint64_t bits;
};
Expected evaluate(int kind, const std::vector<float>& a, const std::vector<float>& b) {
  auto r = eval_vector_distance(vector_value(a), vector_value(b), kind);
  EXPECT_TRUE(r.ok());
  if (r->is_null()) return {true, 0};
  return {false, std::bit_cast<std::uint64_t>(r->as_real())};
}

TEST(VectorDistanceRows, ManyRowFormsMatchTheEvaluatorBitForBit) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  const float specials[] = {0.0f, -0.0f, 1e-38f, -1e30f, 3e38f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
  for (const std::size_t dim : {0u, 1u, 3u, 8u, 17u, 128u}) {
    std::vector<float> q(dim);
    for (float& x : q) x = normal(rng);
    const QueryVector query = make_query_vector(q);
    // 39 rows: blocks of 16 (of 8 without AVX2; with AVX-512, of 16 or 8
    // as the kind takes them), then 4, then single rows.
    // Row 0 is the query itself, row 1 all zeros, row 2 carries special
    // values, and so does row 21, inside the second block. Rows 5 and 18
    // are NaNs of both signs and several payloads: which one a sum passes
    // on depends on the order of its operands.
    std::vector<std::vector<float>> rows(39, std::vector<float>(dim));
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t i = 0; i < dim; ++i)
        rows[r][i] = r == 0                ? q[i]
                     : r == 1              ? 0.0f
                     : r == 2 || r == 21   ? specials[(i + r) % 8]
                     : r == 5 || r == 18   ? std::bit_cast<float>(i % 2 ? 0xFFC00007u : 0x7FC00000u | static_cast<std::uint32_t>(i + 1))
                                           : normal(rng);
    // Stored at odd offsets, as cells sit in a record.
    std::vector<unsigned char> bytes(1 + rows.size() * (4 * dim + 3));
    std::vector<const unsigned char*> at;
    std::size_t off = 1;
    for (const auto& r : rows) {
      if (dim) std::memcpy(bytes.data() + off, r.data(), 4 * dim);
      at.push_back(bytes.data() + off);
      off += 4 * dim + 3;
    }
    for (const int kind : {0, 1, 2}) {
      const auto k = static_cast<VectorDistanceKind>(kind);
      for (const std::size_t count : {rows.size(), std::size_t{31}, std::size_t{23}, std::size_t{5}, std::size_t{1}}) {
        std::vector<double> out(count), avx2(count), portable(count);
        std::unique_ptr<bool[]> null(new bool[count]), avx2_null(new bool[count]), portable_null(new bool[count]);
        vector_distances(k, at.data(), count, query, out.data(), null.get());
        vector_distances_avx2(k, at.data(), count, query, avx2.data(), avx2_null.get());
        vector_distances_portable(k, at.data(), count, query, portable.data(), portable_null.get());
        for (std::size_t r = 0; r < count; ++r) {
          const Expected want = evaluate(kind, rows[r], q);
          SCOPED_TRACE(::testing::Message() << "dim " << dim << " kind " << kind << " row " << r << " of " << count);
          ASSERT_EQ(null[r], want.null);
          ASSERT_EQ(avx2_null[r], want.null);
          ASSERT_EQ(portable_null[r], want.null);
          if (!want.null) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[r]), want.bits);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(avx2[r]), want.bits);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(portable[r]), want.bits);
          }
          const std::optional<double> one = vector_distance(k, at[r], query);
          ASSERT_EQ(!one, want.null);
          if (one) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*one), want.bits);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace viduvurar::eval
