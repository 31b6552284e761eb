#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <random>
#include <vector>

#include "storage/page/page.hpp"
#include "storage/page/page_checksums.hpp"
#include "storage/page/xxh64_x8.hpp"

namespace viduvurar::storage {
namespace {

// Eight inputs at distinct, unaligned offsets of one buffer.
struct Inputs {
  std::vector<std::uint8_t> bytes;
  std::vector<const std::uint8_t*> at;
};

Inputs random_inputs(std::mt19937_64& rng, std::size_t count, std::size_t len) {
  Inputs in;
  in.bytes.resize(count * (len + 3) + 8);
  for (auto& b : in.bytes) b = static_cast<std::uint8_t>(rng());
  for (std::size_t i = 0; i < count; ++i) in.at.push_back(in.bytes.data() + 1 + i * (len + 3));
  return in;
}

// The lanes' digests of `count` random inputs against the library's, one by one.
::testing::AssertionResult lanes_match_library(std::mt19937_64& rng, std::size_t count, std::size_t len,
                                             std::uint64_t seed) {
  const Inputs in = random_inputs(rng, count, len);
  std::uint64_t out[kXxh64Lanes] = {};
  xxh64_x8(in.at.data(), count, len, seed, out);
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i] != XXH64(in.at[i], len, seed))
      return ::testing::AssertionFailure() << "len " << len << " seed " << seed << " count " << count << " input " << i;
  }
  return ::testing::AssertionSuccess();
}

TEST(Xxh64Lanes, EqualsTheLibraryForEveryCountLengthAndSeed) {
  std::mt19937_64 rng(7);
  // Shorter than a stripe, whole stripes, every tail shape (8-, 4- and
  // 1-byte steps), and the page checksum's own length.
  const std::size_t lengths[] = {0, 1, 31, 32, 33, 36, 39, 40, 63, 64, 95, 255, 1000, 8152, 8160};
  const std::uint64_t seeds[] = {0, 1, 0x9E3779B185EBCA87ULL, ~0ULL};
  for (std::size_t len : lengths) {
    for (std::uint64_t seed : seeds) {
      for (std::size_t count = 1; count <= kXxh64Lanes; ++count)
        EXPECT_TRUE(lanes_match_library(rng, count, len, seed));
    }
  }
}

// Random lengths (stripes and tails of every shape) and random bytes, in
// every count, against the library; on a CPU with AVX2 but not AVX-512 this
// is the four-lane kernel's check, with AVX-512 the eight-lane one's.
TEST(Xxh64Lanes, RandomInputsAndLengthsEqualTheLibrary) {
  std::mt19937_64 rng(20261217);
  std::uniform_int_distribution<std::size_t> length(0, 9000);
  for (int round = 0; round < 400; ++round) {
    const std::size_t len = round < 64 ? static_cast<std::size_t>(round) : length(rng);
    const std::uint64_t seed = round % 3 == 0 ? 0 : rng();
    const std::size_t count = 1 + static_cast<std::size_t>(round) % kXxh64Lanes;
    ASSERT_TRUE(lanes_match_library(rng, count, len, seed));
  }
}

// The fallback the switch selects gives the same digests as the kernels.
TEST(Xxh64Lanes, KernelsSwitchedOffGiveTheSameDigests) {
  std::mt19937_64 rng(5);
  const Inputs in = random_inputs(rng, kXxh64Lanes, 8152);
  std::uint64_t lanes[kXxh64Lanes], library[kXxh64Lanes];
  xxh64_x8(in.at.data(), kXxh64Lanes, 8152, 0, lanes);
  xxh64_lanes_set_disabled(true);
  EXPECT_FALSE(xxh64_x8_lanes());
  EXPECT_FALSE(xxh64_x4_lanes());
  xxh64_x8(in.at.data(), kXxh64Lanes, 8152, 0, library);
  xxh64_lanes_set_disabled(false);
  for (std::size_t i = 0; i < kXxh64Lanes; ++i) EXPECT_EQ(lanes[i], library[i]) << i;
}

TEST(Xxh64Lanes, OneChangedByteChangesOnlyItsInput) {
  std::mt19937_64 rng(11);
  Inputs in = random_inputs(rng, kXxh64Lanes, 8152);
  std::uint64_t before[kXxh64Lanes], after[kXxh64Lanes];
  xxh64_x8(in.at.data(), kXxh64Lanes, 8152, 0, before);
  // A byte in the stripes of input 5 and one in the tail of input 2.
  const_cast<std::uint8_t*>(in.at[5])[4000] ^= 0x01;
  const_cast<std::uint8_t*>(in.at[2])[8151] ^= 0x80;
  xxh64_x8(in.at.data(), kXxh64Lanes, 8152, 0, after);
  for (std::size_t i = 0; i < kXxh64Lanes; ++i) {
    if (i == 5 || i == 2) {
      EXPECT_NE(before[i], after[i]) << i;
    } else {
      EXPECT_EQ(before[i], after[i]) << i;
    }
  }
}

TEST(Xxh64Lanes, PageChecksumsOfABatchMatchTheOneAtATimeCheck) {
  std::vector<PageBody> bodies(19);
  std::vector<const std::uint8_t*> ptrs;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    bodies[i] = Page::init(static_cast<PageId>(i + 2), PageType::Leaf, 3);
    bodies[i][100 + i] = static_cast<std::uint8_t>(i);
    Page::store_checksum(bodies[i]);
    ptrs.push_back(bodies[i].data());
  }
  bodies[3][5000] ^= 1;                  // body changed after its checksum
  bodies[9][kPageChecksumOffset] ^= 1;  // the stored checksum itself
  bodies[17][kPageBodySize - 1] ^= 1;   // the last byte covered
  bool flags[19];
  Page::checksums_ok(ptrs, std::span<bool>(flags, 19));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(flags[i], Page::checksum_ok(bodies[i])) << i;
    EXPECT_EQ(flags[i], i != 3 && i != 9 && i != 17) << i;
  }
}

TEST(Xxh64Lanes, StoredChecksumsOfABatchEqualTheOneAtATimeStore) {
  // Counts below, at and past one pass of lanes, with the lane kernels on
  // and off; the checksum field starts out wrong, and no byte but it changes.
  for (const bool lanes_off : {false, true}) {
    xxh64_lanes_set_disabled(lanes_off);
    for (const std::size_t count : {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{9}, std::size_t{19}}) {
      std::vector<PageBody> bodies(count);
      std::vector<PageBody> want(count);
      std::vector<std::uint8_t*> ptrs;
      for (std::size_t i = 0; i < count; ++i) {
        bodies[i] = Page::init(static_cast<PageId>(i + 2), PageType::Leaf, 3);
        bodies[i][200 + 3 * i] = static_cast<std::uint8_t>(i + 1);
        bodies[i][kPageBodySize - 1] = static_cast<std::uint8_t>(0x5a ^ i);
        store_le64(bodies[i].data() + kPageChecksumOffset, 0xdeadbeefULL + i);
        want[i] = bodies[i];
        Page::store_checksum(want[i]);
        ptrs.push_back(bodies[i].data());
      }
      store_page_checksums(ptrs);
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(bodies[i] == want[i]) << "count " << count << ", body " << i << ", lanes off " << lanes_off;
        EXPECT_TRUE(Page::checksum_ok(bodies[i])) << count << " " << i;
      }
    }
  }
  xxh64_lanes_set_disabled(false);
}

}  // namespace
}  // namespace viduvurar::storage
