// The committed segment of tests/storage/golden/ann (five points in three
// cells, ids 1, 3, 7, 9 and 2^64 - 1, one attribute) read by this build:
// sections at their offsets, the decoded parts, the search, and the same
// bytes from the re-encoded index. A change of the format fails here.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "storage/crypto/blake3.hpp"
#include "vector/segment.hpp"
#include "vector/segment_validate.hpp"

namespace viduvurar::vector {
namespace {

std::vector<std::uint8_t> golden() {
  std::ifstream in(std::filesystem::path(VIDU_TEST_DATA_DIR) / "storage/golden/ann/three-cells.annsegment",
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GoldenSegment, LayoutDecodeAndReencode) {
  const std::vector<std::uint8_t> bytes = golden();
  ASSERT_EQ(bytes.size(), 778u);
  // Section tags, lengths and digests in order.
  const std::uint8_t tags[] = {1, 3, 4, 5, 6, 7, 8};
  const std::uint64_t lengths[] = {48, 48, 40, 112, 143, 44, 56};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(bytes[at], tags[i]);
    std::uint64_t len;
    std::memcpy(&len, bytes.data() + at + 1, 8);
    EXPECT_EQ(len, lengths[i]);
    const auto digest = storage::blake3(std::span<const std::uint8_t>(bytes.data() + at + 9, len));
    EXPECT_EQ(0, std::memcmp(digest.data(), bytes.data() + at + 9 + len, 32));
    at += 9 + len + 32;
  }
  auto decoded = decode_segment(bytes, nullptr).value();
  EXPECT_EQ(decoded.point_count, 5u);
  EXPECT_EQ(decoded.dimension, 2u);
  EXPECT_EQ(decoded.metric, DistanceMetric::L2);
  EXPECT_EQ(decoded.max_row_id, ~std::uint64_t{0});
  EXPECT_EQ(decoded.partition.cell_count(), 3u);
  EXPECT_EQ(decoded.row_ids, (std::vector<std::uint64_t>{9, ~std::uint64_t{0}, 3, 7, 1}));
  zoziz::WipedVec<float> vectors = decoded.vectors;
  const AnnIndex ix = validate_decoded_index(std::move(decoded), std::move(vectors)).value();
  const std::vector<float> q = {0, 0};
  const auto hits = ix.search(q, 5, 0, {}).value();
  EXPECT_EQ(hits[0], (AnnHit{9, 0.0f}));
  EXPECT_EQ(hits[1].row_id, 3u);
  const zoziz::FilterConstraint cell{0, {1}};
  const auto filtered = ix.search(q, 5, 0, std::span(&cell, 1)).value();
  EXPECT_EQ(filtered.size(), 2u);
  EXPECT_EQ(encode_segment(ix, nullptr).value(), zoziz::WipedVec<std::uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace
}  // namespace viduvurar::vector
