// The zoziz building blocks: randomness, parameters, binary codes, SQ8,
// graphs and the builder, partitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "vector/ann/binary.hpp"
#include "vector/ann/cross_cell.hpp"
#include "vector/ann/float_text.hpp"
#include "vector/ann/graph.hpp"
#include "vector/ann/packed_heap.hpp"
#include "vector/ann/params.hpp"
#include "vector/ann/partition.hpp"
#include "vector/ann/quantize.hpp"
#include "vector/ann/rng.hpp"

namespace viduvurar::zoziz {
namespace {

// Takes two digits per byte, so a 32-digit literal gives 16 bytes. The bound i + 1 < size drops a
// lone last digit instead of reading past the end.
std::vector<std::uint8_t> hex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Turns the generator's 32-bit words into the byte order in which the published streams are
// written. It draws whole words until there are enough bytes, so 112 bytes take 28 words, and the
// final resize cuts any surplus when the length is not a multiple of 4.
std::vector<std::uint8_t> keystream(const std::array<std::uint32_t, 8>& key, std::uint64_t stream, std::size_t bytes) {
  ChaCha12 rng(key, stream);
  std::vector<std::uint8_t> out;
  while (out.size() < bytes) {
    const std::uint32_t w = rng.next_u32();
    // Lowest byte first: a word 0x11223344 becomes 44 33 22 11. Any other order would fail against
    // the published bytes even with a correct generator.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  out.resize(bytes);
  return out;
}

// Packs the key as eight little-endian words: byte 5, for example, lands in k[1] shifted left by
// 8. The loop reads exactly 32 bytes, so the caller must pass at least that many.
std::array<std::uint32_t, 8> key_of(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint32_t, 8> k{};
  for (std::size_t i = 0; i < 32; ++i) k[i / 4] |= static_cast<std::uint32_t>(bytes[i]) << (8 * (i % 4));
  return k;
}

// Published ChaCha test vectors with 12 rounds (256-bit keys, 64-bit IVs).
TEST(ChaCha12, PublishedVectors) {
  // A ChaCha block is 64 bytes, so 112 and 128 bytes both run into a second block and also check
  // that the block counter moves on.
  EXPECT_EQ(keystream(key_of(std::vector<std::uint8_t>(32, 0)), 0, 112),
            hex("9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
                "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"
                "0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b4"
                "42258dcda14cf111c602b8971b8cc843"));
  std::vector<std::uint8_t> one(32, 0);
  one[0] = 1;
  EXPECT_EQ(keystream(key_of(one), 0, 128),
            hex("12056e595d56b0f6eef090f0cd25a20949248c2790525d0f930218ff0b4ddd10"
                "a6002239d9a454e29e107a7d06fefdfef0210feba044f9f29b1772c960dc29c0"
                "0c7366c5cbc604240e665eb02a69372a7af979b26fbb78092ac7c4b88029a7c8"
                "54513bc217bbfc7d90432e308eba15afc65aeb48ef100d5601e6afba257117a9"));
  const auto iv = hex("1ada31d5cf688221");
  std::uint64_t stream = 0;
  // The copy keeps the host's byte order, so the stream number is the vector's IV read as a
  // little-endian word only on a little-endian machine.
  std::memcpy(&stream, iv.data(), 8);
  EXPECT_EQ(keystream(key_of(hex("c46ec1b18ce8a878725a37e780dfb7351f68ed2e194c79fbc6aebee1a667975d")), stream, 128),
            hex("1482072784bc6d06b4e73bdc118bc0103c7976786ca918e06986aa251f7e9cc1"
                "b2749a0a16ee83b4242d2e99b08d7c20092b80bc466c87283b61b1b39d0ffbab"
                "d94b116bc1ebdb329b9e4f620db695544a8e3d9b68473d0c975a46ad966ed631"
                "e42aff530ad5eac7d8047adfa1e5113c91f3e3b883f1d189ac1c8fe07ba5a42b"));
}

TEST(ChaCha12, DrawsAndShuffle) {
  ChaCha12 a = ChaCha12::from_pcg_seed(42), b = ChaCha12::from_pcg_seed(42), c = ChaCha12::from_pcg_seed(43);
  EXPECT_EQ(a.next_u64(), b.next_u64());
  EXPECT_NE(a.next_u64(), c.next_u64());
  ChaCha12 w = ChaCha12::from_pcg_seed(7), x = ChaCha12::from_pcg_seed(7);
  // Drawn in a statement of its own, so that the low word is taken before the high one. With both
  // next_u32 calls in one expression, the language would leave their order open.
  const std::uint64_t lo = x.next_u32();
  EXPECT_EQ(w.next_u64(), lo | (std::uint64_t{x.next_u32()} << 32));  // first word is the low half
  // 7000 draws over 7 values average 1000 each with a standard deviation near 29, so the bound of
  // 800 leaves wide room. The seed is fixed, so a run gives the same counts again. A draw of 7 or
  // more would index past the end of counts.
  std::vector<int> counts(7, 0);
  for (int i = 0; i < 7000; ++i) ++counts[a.below_u32(7)];
  for (int n : counts) EXPECT_GT(n, 800);
  EXPECT_EQ(a.below_u32(1), 0u);
  EXPECT_LT(a.below_u64(3), 3u);
  std::vector<std::uint32_t> v(50);
  std::iota(v.begin(), v.end(), 0u);
  ChaCha12 s1 = ChaCha12::from_pcg_seed(9), s2 = ChaCha12::from_pcg_seed(9);
  std::vector<std::uint32_t> v2 = v;
  s1.shuffle(std::span<std::uint32_t>(v));
  s2.shuffle(std::span<std::uint32_t>(v2));
  EXPECT_EQ(v, v2);
  // Sorting undoes the shuffle, after which the largest id must be back in the last of the 50
  // slots.
  std::vector<std::uint32_t> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted[49], 49u);
  std::uint64_t state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFull);  // SplitMix64's first output from 0
}

// The baseline that validate() accepts. The validation table changes one or two fields of it per
// case and expects an empty error from several of them, so a new check in validate() must still
// pass these values.
BuildParams good() {
  BuildParams p;
  p.m_local = 48;
  p.m_greedy = 12;
  p.m_random = 4;
  p.covering_strength = 2;
  p.beam_width = 128;
  p.cross_cell_exact_ranking_limit = 4096;
  p.large_index_threshold = 20000;
  p.binary_scan_limit = 500000;
  p.graph_expansion = 3;
  p.alpha = 1;
  p.vamana_alpha = 1;
  // Equal thresholds leave no room between low and high. The GlobalGraph test depends on that: it
  // expects these parameters to give no global graph even for 1000000 points in 50 cells.
  p.sigma_low = p.sigma_high = 0.001f;
  p.beta = 3;
  p.epsilon = 0.2f;
  return p;
}

// Runs each change on the baseline and compares the whole message, where an empty string means the
// parameters are accepted. The first case breaks two fields at once, which pins the order of the
// checks: m_local is reported before beam_width.
TEST(BuildParams, ValidationOrderAndMessages) {
  struct Case {
    // A plain function pointer, so a case's lambda must not capture anything.
    void (*change)(BuildParams&);
    std::string error;
  };
  // Many cases sit right at a limit. -0.0f passes because it compares equal to zero, while -1e-30f
  // does not. 8192 passes and 8193 fails; 4294967295 is the largest value 32 bits hold, and one
  // more is an overflow. NaN must be refused although no comparison with it is true.
  const Case cases[] = {
      {[](BuildParams& p) { p.m_local = 0; p.beam_width = 0; }, "invalid input: m_local must be greater than zero"},
      {[](BuildParams& p) { p.beam_width = 0; }, "invalid input: beam_width must be greater than zero"},
      {[](BuildParams& p) { p.m_random = 2; }, "invalid input: m_random must be 0 or an even value of at least 4"},
      {[](BuildParams& p) { p.m_random = 5; }, "invalid input: m_random must be 0 or an even value of at least 4"},
      {[](BuildParams& p) { p.m_random = 6; }, ""},
      {[](BuildParams& p) { p.m_random = 0; }, ""},
      {[](BuildParams& p) { p.alpha = -0.0f; }, ""},
      {[](BuildParams& p) { p.alpha = -1e-30f; }, "invalid input: alpha must be finite and nonnegative"},
      {[](BuildParams& p) { p.vamana_alpha = 0.999f; }, "invalid input: vamana_alpha must be finite and at least 1"},
      {[](BuildParams& p) { p.vamana_alpha = INFINITY; }, "invalid input: vamana_alpha must be finite and at least 1"},
      {[](BuildParams& p) { p.sigma_low = 0.5f; p.sigma_high = 0.4f; },
       "invalid input: selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1"},
      {[](BuildParams& p) { p.sigma_high = 1.5f; },
       "invalid input: selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1"},
      {[](BuildParams& p) { p.sigma_low = NAN; },
       "invalid input: selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1"},
      {[](BuildParams& p) { p.sigma_low = 0; p.sigma_high = 1; }, ""},
      {[](BuildParams& p) { p.beta = NAN; }, "invalid input: beta must be finite and nonnegative"},
      {[](BuildParams& p) { p.epsilon = -1; }, "invalid input: epsilon must be finite and nonnegative"},
      {[](BuildParams& p) { p.graph_expansion = 0; }, "invalid input: graph_expansion must be greater than zero"},
      {[](BuildParams& p) { p.cross_cell_exact_ranking_limit = 8193; },
       "invalid input: cross_cell_exact_ranking_limit must be between 0 and 8192"},
      {[](BuildParams& p) { p.cross_cell_exact_ranking_limit = 8192; }, ""},
      {[](BuildParams& p) { p.m_greedy = 4294967296; },
       "overflow: m_greedy=4294967296 exceeds the maximum representable graph parameter 4294967295"},
      {[](BuildParams& p) { p.m_local = 4294967295; }, ""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case; otherwise the first broken field would carry over and hide the
    // later errors.
    BuildParams p = good();
    c.change(p);
    auto r = p.validate();
    EXPECT_EQ(r.ok() ? "" : r.error().display(), c.error);
  }
}

// Starts from parameters that do enable the global graph, then breaks one condition at a time on a
// copy, so each refusal has a single cause.
TEST(BuildParams, GlobalGraph) {
  BuildParams p = good();
  p.sigma_low = 0.1f;
  p.sigma_high = 0.2f;
  p.large_index_threshold = 0;
  EXPECT_TRUE(global_graph_enabled(p, 10, 2));
  // With one cell there is nothing for a cross-cell edge to join.
  EXPECT_FALSE(global_graph_enabled(p, 10, 1));
  BuildParams q = p;
  q.metric = DistanceMetric::Inner;
  EXPECT_FALSE(global_graph_enabled(q, 10, 2));
  q = p;
  // 10 points against a threshold of 10: the count must exceed the threshold, not just reach it.
  q.large_index_threshold = 10;
  EXPECT_FALSE(global_graph_enabled(q, 10, 2));
  q = p;
  // Both edge budgets go to zero together, which leaves the global layer without any source of
  // edges.
  q.m_greedy = q.m_random = 0;
  EXPECT_FALSE(global_graph_enabled(q, 10, 2));
  EXPECT_FALSE(global_graph_enabled(good(), 1000000, 50));
}

// Covers the layout derived from the dimension and the checks on stored parts. A code takes one
// 64-bit word per started 64 dimensions, so 65 needs 2. The block size is the largest power of two
// that divides the dimension in the cases here: 384 = 128 * 3 gives 128, and the odd 65 gives 1.
TEST(BinaryCodes, ShapesAndChecks) {
  auto b64 = BinaryCodes::signs_only(64);
  EXPECT_EQ(b64->code_words(), 1u);
  EXPECT_EQ(b64->block_size(), 64u);
  auto b65 = BinaryCodes::signs_only(65);
  EXPECT_EQ(b65->code_words(), 2u);
  EXPECT_EQ(b65->block_size(), 1u);
  auto b384 = BinaryCodes::signs_only(384);
  EXPECT_EQ(b384->code_words(), 6u);
  EXPECT_EQ(b384->block_size(), 128u);
  EXPECT_EQ(BinaryCodes::build(std::vector<float>(10, 1), 4).error().display(),
            "invalid input: binary-code vector length 10 must be divisible by dimension 4");
  // Compares the first 57 characters only, enough to fix the flat index; the rest of the wording
  // is left free.
  EXPECT_EQ(BinaryCodes::build(std::vector<float>{NAN}, 1).error().display().substr(0, 57),
            "invalid input: binary-code vector value at flat index 0 m");
  // Signs depend only on the dimension.
  EXPECT_TRUE(std::equal(b64->signs().begin(), b64->signs().end(), generate_binary_signs(64)->begin()));
  auto signs = generate_binary_signs(100);
  // Builds two codes of two words each for dimension 100 and sets a single bit in the last word.
  // That word holds dimensions 64 to 99, so bit 35 is the last valid one and bit 36 would be
  // dimension 100.
  auto from = [&](std::size_t bit, std::size_t block) {
    WipedVec<std::uint64_t> words(4, 0);
    words[3] = std::uint64_t{1} << bit;
    WipedVec<float> s(signs->begin(), signs->end());
    return BinaryCodes::from_parts(std::move(words), 2, std::move(s), block);
  };
  EXPECT_EQ(from(36, 4).error().display(), "invalid format: binary code sets bits beyond the vector dimension");
  EXPECT_TRUE(from(35, 4).ok());
  auto s96 = generate_binary_signs(96);
  // 96 is 32 * 3, so the powers of two up to 32 divide it.
  for (std::size_t block : {32u, 16u, 2u, 1u})
    EXPECT_TRUE(BinaryCodes::from_parts({}, 2, WipedVec<float>(s96->begin(), s96->end()), block).ok()) << block;
  // Each value breaks the rule in its own way: 0 is excluded outright, 3 and 96 divide 96 but are
  // not powers of two, and 64 is a power of two that does not divide 96.
  for (std::size_t block : {0u, 3u, 64u, 96u})
    EXPECT_EQ(BinaryCodes::from_parts({}, 2, WipedVec<float>(s96->begin(), s96->end()), block).error().display(),
              "invalid format: binary block size " + std::to_string(block) +
                  " must be a nonzero power of two dividing dimension 96");
  for (float bad : {0.5f, -0.0f, NAN}) {
    WipedVec<float> s(s96->begin(), s96->end());
    s[7] = bad;
    // A second bad sign at a higher dimension: the message must name the first one, 7.
    s[9] = bad;
    EXPECT_EQ(BinaryCodes::from_parts({}, 2, std::move(s), 32).error().display(),
              "invalid format: binary sign for dimension 7 must be -1 or 1, got " + float_text(bad));
  }
}

TEST(BinaryCodes, EncodingAndHamming) {
  // Block size 1: bit i is set exactly when v_i * sign_i >= 0.
  const std::size_t d = 65;
  // 65 dimensions put the last bit alone in a second word, so the step from word to word is tested
  // too.
  auto signs = generate_binary_signs(d);
  std::vector<float> v(d);
  // Mixes zeros, positives and negatives. A zero times a sign of -1 is -0.0, which still satisfies
  // >= 0, so the bit of each zero component is set whatever its sign.
  for (std::size_t i = 0; i < d; ++i) v[i] = (i % 3 == 0) ? 0.0f : (i % 3 == 1 ? 1.5f : -2.0f);
  std::vector<std::uint64_t> code(2, 0);
  ASSERT_TRUE(encode_binary_code(*signs, v, 1, code).ok());
  for (std::size_t i = 0; i < d; ++i)
    EXPECT_EQ((code[i / 64] >> (i % 64)) & 1, (double(v[i]) * (*signs)[i] >= 0) ? 1u : 0u) << i;
  std::vector<std::uint64_t> other = code;
  // Bit 70 lies past the 65 dimensions, yet it counts as a difference of 1: the distance works on
  // whole words and does not know the dimension. Stray bits would therefore change rankings, and
  // from_parts refuses them.
  other[1] ^= std::uint64_t{1} << 6;  // bit 70
  EXPECT_EQ(hamming_distance(code, code), 0u);
  EXPECT_EQ(hamming_distance(code, other), 1u);
  std::vector<float> data(300 * 32);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::sin(static_cast<float>(i));
  // Two builds from the same 300 vectors must give the same words; the signs are derived from the
  // dimension, not drawn anew for each build.
  auto a = BinaryCodes::build(data, 32), b = BinaryCodes::build(data, 32);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->len(), 300u);
  EXPECT_TRUE(std::equal(a->words().begin(), a->words().end(), b->words().begin()));
}

// Makes a store from row-major vectors. The attributes come by column instead, one inner list per
// attribute with one entry per point, so {{1, 0}, {0, 7}} gives point 0 the tuple (1, 0) and point
// 1 the tuple (0, 7). Invalid input is not expected here, as value() is taken without a check.
PointStore zoziz_parts_store(std::vector<float> data, std::size_t d, AttributeColumns cols = {}) {
  return PointStore::create(WipedVec<float>(data.begin(), data.end()), d, std::move(cols)).value();
}

// Goes through the training rules in turn: whole numbers from 0 to 255 keep minimum 0 and scale 1,
// small stores use the plain range, and larger ones cut off both tails.
TEST(Sq8, TrainingRules) {
  // Whole numbers 0..255: exact codes.
  auto grid = Sq8Quantizer::train(zoziz_parts_store({0, 255, 17, 3}, 2));
  EXPECT_EQ(std::vector<std::uint8_t>(grid.codes().begin(), grid.codes().end()), (std::vector<std::uint8_t>{0, 255, 17, 3}));
  EXPECT_EQ(grid.mins()[0], 0.0f);
  EXPECT_EQ(grid.scales()[1], 1.0f);
  // One value that is not whole, one above 255 and one below 0; each alone is enough to end the
  // exact coding. With 256, dimension 1 then spans 255 to 256 and its scale is 1/255.
  for (float odd : {3.5f, 256.0f, -1.0f}) {
    auto q = Sq8Quantizer::train(zoziz_parts_store({0, 255, 17, odd}, 2));
    EXPECT_NE(q.scales()[1], 1.0f) << odd;
  }
  // Below 200 points: min and max.
  auto small = Sq8Quantizer::train(zoziz_parts_store({1.5f, 7, 3.5f, 7}, 2));
  EXPECT_EQ(small.mins()[0], 1.5f);
  EXPECT_EQ(small.scales()[0], static_cast<float>(2.0 / 255));
  EXPECT_EQ(small.code(0)[0], 0);
  EXPECT_EQ(small.code(1)[0], 255);
  // A constant dimension has a range of 0; scale 1 keeps the scale positive, as from_parts also
  // demands, and the codes are then 0.
  EXPECT_EQ(small.scales()[1], 1.0f);  // a constant dimension
  EXPECT_EQ(small.code(1)[1], 0);
  // 1000 points: the 6th smallest and the 995th (a = 5, b = 994).
  std::vector<float> many(1000);
  // The values fall from 999.5 to 0.5, so the cut points have to be found by rank and not by
  // position. Ranks 5 and 994, counted from 0, are 5.5 and 994.5, which gives a scale of 989 /
  // 255.
  for (std::size_t i = 0; i < 1000; ++i) many[i] = static_cast<float>(999 - i) + 0.5f;
  auto q = Sq8Quantizer::train(zoziz_parts_store(many, 1));
  EXPECT_EQ(q.mins()[0], 5.5f);
  EXPECT_EQ(q.scales()[0], static_cast<float>((994.5 - 5.5) / 255));
  // Point 999 holds 0.5, less than the minimum of 5.5, so its code is clamped and must not wrap
  // around.
  EXPECT_EQ(q.code(999)[0], 0);  // below the range
  EXPECT_EQ(q.code(0)[0], 255);  // above it
}

TEST(Sq8, FromPartsChecks) {
  // Folds both outcomes into one string, empty for success, so each check below is a single
  // comparison.
  auto err = [](WipedVec<std::uint8_t> c, WipedVec<float> m, WipedVec<float> s, std::size_t d) {
    auto r = Sq8Quantizer::from_parts(std::move(c), std::move(m), std::move(s), d);
    return r.ok() ? std::string() : r.error().display();
  };
  EXPECT_EQ(err({}, {}, {}, 0), "invalid format: SQ8 dimension must be greater than zero");
  // The code length 3 does not fit dimension 4 either, so this also fixes that the mins and scales
  // are checked before the codes.
  EXPECT_EQ(err({1, 2, 3}, {0, 0, 0}, {1, 1, 1, 1}, 4), "invalid format: SQ8 mins/scales lengths (3/4) must equal dimension 4");
  EXPECT_EQ(err({1, 2, 3}, {0, 0}, {1, 1}, 2), "invalid format: SQ8 code length 3 must be divisible by dimension 2");
  EXPECT_EQ(err({}, {0, NAN}, {1, 1}, 2), "invalid format: SQ8 minimum for dimension 1 is not finite");
  // -0.0f compares equal to zero and so is not positive; the next case shows that the smallest
  // subnormal float still is.
  EXPECT_EQ(err({}, {0, 0}, {1, -0.0f}, 2), "invalid format: SQ8 scale for dimension 1 must be finite and positive, got -0");
  EXPECT_TRUE(err({}, {0, 0}, {1, 1e-45f}, 2).empty());
  // Each part is finite by itself, but 255 * 1e38 is 2.55e40, beyond the largest float of about
  // 3.4e38. The check has to look at the decoded value, not just at the parts.
  EXPECT_EQ(err({255}, {0}, {1e38f}, 1).substr(0, 81),
            "invalid format: SQ8 reconstructed value at flat index 0 must remain finite with a");
  // No points, but the dimension is kept: there is still one scale per dimension.
  auto empty = Sq8Quantizer::empty(3);
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_EQ(empty->scales()[2], 1.0f);
  EXPECT_EQ(Sq8Quantizer::empty(0).error().display(), "invalid format: SQ8 dimension must be greater than zero");
}

// Rank keys are integers that stand in for float distances, so what matters is their order, not
// their value. Nine dimensions leave one past a block of eight.
TEST(Sq8, RankKeysOrderEstimates) {
  std::vector<float> data;
  for (int i = 0; i < 300; ++i) data.insert(data.end(), {static_cast<float>(i) * 0.37f, std::cos(static_cast<float>(i)) * 5,
                                                         1.0f, -2.0f, 0.25f * i, 3, 4, 5, 6});
  auto s = zoziz_parts_store(data, 9);
  auto q8 = Sq8Quantizer::train(s);
  const std::vector<float> query = {10, 0, 1, -2, 30, 3, 4, 5, 6};
  // Compares each point with its predecessor. The test is on "less than" itself, so when two
  // estimates are equal the first key must not come out smaller.
  for (std::size_t p = 1; p < 300; ++p) {
    const float a = q8.reconstructed_l2(query, p - 1), b = q8.reconstructed_l2(query, p);
    EXPECT_EQ(sq8_rank_key(DistanceMetric::L2, s, q8, query, p - 1) < sq8_rank_key(DistanceMetric::L2, s, q8, query, p),
              a < b);
  }
  // Inner product: the exact distance, SQ8 unused.
  EXPECT_EQ(sq8_rank_key(DistanceMetric::Inner, s, q8, query, 5), order_key(distance_inner_product(s.vector(5), query)));
}

// Random values make every rounding count: keys taken many points at once
// (several side by side, in chunks) must be the one-point keys, for every
// remainder of the dimension and of the point count, in any id order.
TEST(Sq8, ManyPointKeysAreTheOnePointKeys) {
  // The standard fixes the engine's output but not that of normal_distribution or shuffle, so the
  // data may differ between standard libraries. That does no harm, because both sides of the
  // comparison use the same data.
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  // 1 and 7 are shorter than a block of eight, 8 fills one exactly, 13 leaves a tail of five and
  // 128 is sixteen full blocks.
  for (std::size_t d : {1u, 7u, 8u, 13u, 128u}) {
    std::vector<float> data(230 * d), query(d);
    for (float& x : data) x = normal(rng);
    for (float& x : query) x = normal(rng);
    auto s = zoziz_parts_store(data, d);
    auto q8 = Sq8Quantizer::train(s);
    std::vector<std::uint32_t> ids(230);
    std::iota(ids.begin(), ids.end(), 0u);
    std::shuffle(ids.begin(), ids.end(), rng);
    // Takes the first count ids of the shuffled list. A count of 0 must be accepted and write
    // nothing, and 71 and 230 are long enough to leave various remainders after grouping.
    for (std::size_t count : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 9u, 71u, 230u}) {
      for (DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Inner}) {
        // Sized to exactly count, so the batch routine has no spare room: it may write one key per
        // id and no more.
        std::vector<std::uint32_t> keys(count);
        sq8_rank_keys(metric, s, q8, query, std::span<const std::uint32_t>(ids.data(), count), keys.data());
        for (std::size_t i = 0; i < count; ++i)
          ASSERT_EQ(keys[i], sq8_rank_key(metric, s, q8, query, ids[i]))
              << "d " << d << " count " << count << " at " << i << " metric " << static_cast<int>(metric);
      }
    }
  }
}

// The search's heaps must leave the arrays std::push_heap and std::pop_heap
// leave (which of equal keys a later cut keeps depends on it): random pushes
// and pops, with few distinct words so that equal ones meet, in both orders.
template <class Before, class Less>
void expect_std_heap_layout(std::uint64_t seed, std::uint64_t distinct) {
  // Both heaps are fed from this one engine, so they see the same words and the same choice
  // between push and pop.
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> ours, theirs;
  for (int step = 0; step < 3000; ++step) {
    // An empty heap must be pushed to, since popping it is undefined. Otherwise two steps in three
    // are pushes, so the heap grows to roughly 1000 entries over the 3000 steps.
    if (theirs.empty() || rng() % 3 != 0) {
      const std::uint64_t w = rng() % distinct;
      theirs.push_back(w);
      std::push_heap(theirs.begin(), theirs.end(), Less{});
      // As with std::push_heap, the new word must already be in the last slot, and the size passed
      // includes it.
      ours.push_back(w);
      PackedHeap<Before>::push(ours.data(), ours.size());
    } else {
      std::pop_heap(theirs.begin(), theirs.end(), Less{});
      // Pop only moves the top word to the last slot, and the size still counts it. The popped
      // words are compared there, before pop_back removes them.
      PackedHeap<Before>::pop(ours.data(), ours.size());
      ASSERT_EQ(ours.back(), theirs.back()) << "step " << step;
      theirs.pop_back();
      ours.pop_back();
    }
    // Compares the whole array after every step, so a different layout shows at the step that
    // caused it. ASSERT leaves only this helper; the calling test goes on with its next run.
    ASSERT_EQ(ours, theirs) << "step " << step << " size " << ours.size();
  }
}

TEST(PackedHeap, SameLayoutAsTheStandardHeap) {
  // With 3 distinct words nearly every comparison meets a tie, 40 gives some, and 1000000 gives
  // almost none.
  for (std::uint64_t distinct : {3u, 40u, 1000000u}) {
    // The two types must describe the same order: std::less makes the standard heap keep its
    // largest word on top, which matches LargerFirst; std::greater matches SmallerFirst.
    expect_std_heap_layout<LargerFirst, std::less<>>(distinct, distinct);
    expect_std_heap_layout<SmallerFirst, std::greater<>>(distinct + 1, distinct);
  }
}

// Row i is neighbors[offsets[i]] up to neighbors[offsets[i + 1]], so n nodes need n + 1 offsets,
// and even an empty graph has one. The cases break this layout in one place at a time.
TEST(CsrGraph, StructuralChecks) {
  auto err = [](std::vector<std::uint32_t> o, std::vector<std::uint32_t> nb, std::uint64_t n) {
    auto r = CsrGraph::create(std::move(o), std::move(nb), n);
    return r.ok() ? std::string() : r.error().display();
  };
  EXPECT_EQ(err({0}, {}, 0), "");
  EXPECT_EQ(err({0, 0}, {}, 0), "invalid format: graph has 2 offsets; expected 1");
  EXPECT_EQ(err({0, 2, 1}, {0, 1}, 2), "invalid format: graph offsets at node 1 are not monotone and within neighbor storage");
  EXPECT_EQ(err({0, 1, 3}, {0, 1}, 2), "invalid format: graph offsets at node 1 are not monotone and within neighbor storage");
  // The offsets are monotone and in range, but they end at 1 and leave the second neighbour in no
  // row.
  EXPECT_EQ(err({0, 1, 1}, {0, 1}, 2), "invalid format: graph final offset must equal neighbor count 2");
  EXPECT_EQ(err({1, 1}, {0}, 1), "invalid format: graph offsets must start at zero");
  EXPECT_EQ(err({0, 1, 2}, {1, 2}, 2), "invalid format: graph contains out-of-range neighbor 2 for 2 nodes");
  // Node 1 points to itself, yet this is accepted: create() checks structure only, and self-edges
  // are left to validate_neighbor_lists.
  EXPECT_EQ(err({0, 1, 2}, {1, 1}, 2), "");
  // One offset is also the wrong number for 2^32 nodes, so the identifier limit is checked before
  // the offset count.
  EXPECT_EQ(err({0}, {}, std::uint64_t{1} << 32), "overflow: graph node count exceeds the u32 identifier space");
}

TEST(CsrGraph, NeighbourListChecks) {
  auto check = [](std::vector<std::uint32_t> o, std::vector<std::uint32_t> nb, std::uint64_t n) {
    // The graphs here must get through create(), because its result is used without a check; only
    // the second validation is under test.
    auto g = CsrGraph::create(std::move(o), std::move(nb), n);
    auto r = validate_neighbor_lists("graph", *g);
    return r.ok() ? std::string() : r.error().display();
  };
  EXPECT_EQ(check({0, 0, 0, 2}, {0, 2}, 3), "invalid format: graph contains a self-edge at point 2");
  EXPECT_EQ(check({0, 2, 2, 2, 2}, {3, 1}, 4), "invalid format: graph neighbors for point 0 must be strictly increasing");
  // A duplicate neighbour is caught by the same rule as a wrong order, since the ids must be
  // strictly increasing.
  EXPECT_EQ(check({0, 2, 2}, {1, 1}, 2), "invalid format: graph neighbors for point 0 must be strictly increasing");
  EXPECT_EQ(check({0, 2, 3, 4}, {1, 2, 0, 0}, 3), "");
}

TEST(CsrGraph, LocalGraphChecks) {
  // Cell 0 = {0, 1, 2}, cell 1 = {3, 4}: edges 0-1 only in cell 0.
  auto g = CsrGraph::create({0, 1, 2, 2, 3, 4}, {1, 0, 4, 3}, 5).value();
  const std::vector<std::vector<std::uint32_t>> cells = {{0, 1, 2}, {3, 4}};
  const std::vector<std::uint32_t> medoids = {0, 3};
  EXPECT_EQ(validate_local_graph(g, cells, medoids, true).error().display(),
            "invalid format: local graph reaches 2 of 3 points in partition cell 0");
  EXPECT_TRUE(validate_local_graph(g, cells, medoids, false).ok());
  // 7 is missing between 6 and 8. A cell is used as a slice of the id range, so a gap is refused
  // even with the reachability check off.
  const std::vector<std::vector<std::uint32_t>> gap = {{5, 6, 8}};
  EXPECT_EQ(validate_local_graph(g, gap, medoids, false).error().display(),
            "invalid format: partition cell 0 point IDs must form one contiguous range for local graph slicing");
  auto crossing = CsrGraph::create({0, 1, 1, 1}, {2}, 3).value();
  const std::vector<std::uint32_t> point_cell = {0, 0, 1};
  EXPECT_EQ(validate_local_only_edges(crossing, point_cell).error().display(),
            "invalid format: local-only graph edge 0->2 crosses partition cells");
}

TEST(GraphBuilder, FreezeOverlayAndChain) {
  auto empty = GraphBuilder::create(0);
  // Freezing consumes the builder, hence the move; with no nodes the result still holds its single
  // offset.
  auto frozen = std::move(*empty).into_csr();
  EXPECT_EQ(frozen->offsets().size(), 1u);
  auto b = GraphBuilder::create(6).value();
  // Arcs are added out of order and one of them twice; freezing must sort the row and drop the
  // repeat, which gives {3, 5}. An arc goes one way, so nodes 3 and 5 keep empty rows.
  ASSERT_TRUE(b.add_arc(0, 5).ok());
  ASSERT_TRUE(b.add_arc(0, 3).ok());
  ASSERT_TRUE(b.add_arc(0, 5).ok());
  // The snapshot copies the graph and leaves the builder usable, so it has to be taken before
  // into_csr consumes it. Both must hold the same graph.
  auto snap = b.snapshot();
  auto csr = std::move(b).into_csr();
  for (const CsrGraph* g : {&*snap, &*csr}) {
    EXPECT_EQ(std::vector<std::uint32_t>(g->offsets().begin(), g->offsets().end()),
              (std::vector<std::uint32_t>{0, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(std::vector<std::uint32_t>(g->neighbors().begin(), g->neighbors().end()), (std::vector<std::uint32_t>{3, 5}));
  }
  auto five = GraphBuilder::create(5).value();
  EXPECT_EQ(five.add_arc(7, 2).error().display(), "invalid input: graph node 7 is outside the builder's 5-node range");
  EXPECT_EQ(five.add_edge(2, 9).error().display(), "invalid input: graph node 9 is outside the builder's 5-node range");
  // The refused calls must leave nothing behind, not even the half of edge 2-9 that starts at a
  // valid node.
  EXPECT_EQ(std::move(five).into_csr()->edge_count(), 0u);
  auto chain = GraphBuilder::create(10).value();
  // Links follow the order of the list, 4-0-9, and run both ways, so node 0 in the middle gets 4
  // and 9. A chain in id order would be 0-4-9 and give node 0 only 4.
  const std::vector<std::uint32_t> medoids = {4, 0, 9};
  ASSERT_TRUE(chain_medoids(medoids, chain).ok());
  auto cg = std::move(chain).into_csr().value();
  EXPECT_EQ(std::vector<std::uint32_t>(cg.row(0).begin(), cg.row(0).end()), (std::vector<std::uint32_t>{4, 9}));
  // Overlays: reproducible, seed-dependent, nothing for m_random 0 or n 1.
  auto overlay = [](std::uint64_t n, std::uint64_t m, std::uint64_t seed) {
    auto g = GraphBuilder::create(n).value();
    add_random_overlay(n, m, seed, g);
    auto c = std::move(g).into_csr().value();
    return std::vector<std::uint32_t>(c.neighbors().begin(), c.neighbors().end());
  };
  EXPECT_TRUE(overlay(50, 0, 1).empty());
  EXPECT_TRUE(overlay(1, 8, 1).empty());
  EXPECT_EQ(overlay(50, 6, 3), overlay(50, 6, 3));
  EXPECT_NE(overlay(50, 6, 3), overlay(50, 6, 4));
  // Two nodes can have just the one edge between them: either no edge is drawn, or rows 0 and 1
  // hold 1 and 0 with repeats merged.
  const auto two = overlay(2, 4, 5);
  EXPECT_TRUE(two.empty() || two == (std::vector<std::uint32_t>{1, 0}));
}

TEST(Partition, BuildAndMatch) {
  // Tuples (1, 0), (0, 7), (1, 0), (0, 2).
  auto s = zoziz_parts_store({0, 0, 0, 0}, 1, {{1, 0, 1, 0}, {0, 7, 0, 2}});
  auto p = AttributePartition::build(s);
  ASSERT_EQ(p.cell_count(), 3u);
  EXPECT_EQ(p.cell(0).values, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(p.cell(1).values, (std::vector<std::uint32_t>{0, 7}));
  EXPECT_EQ(p.cell(2).points, (std::vector<std::uint32_t>{0, 2}));
  // Split order: 5, 2 and 5 distinct codes give 0, 2, 1.
  auto s3 = zoziz_parts_store(std::vector<float>(5, 0), 1, {{0, 1, 2, 3, 4}, {0, 0, 1, 1, 1}, {5, 6, 7, 8, 9}});
  auto p3 = AttributePartition::build(s3);
  EXPECT_EQ(std::vector<std::uint64_t>(p3.split_order().begin(), p3.split_order().end()),
            (std::vector<std::uint64_t>{0, 2, 1}));
  // A code of 4294967295 sorts after 0.
  auto big = AttributePartition::build(zoziz_parts_store({0, 0}, 1, {{4294967295u, 0}}));
  EXPECT_EQ(big.cell(1).values[0], 4294967295u);
  auto none = AttributePartition::build(zoziz_parts_store({0, 0, 0}, 1));
  EXPECT_EQ(none.cell_count(), 1u);
  EXPECT_TRUE(none.split_order().empty());
  // No constraint at all matches every cell, whereas a constraint with an empty value list, as in
  // the next check, matches none.
  EXPECT_EQ(p.matching_cells({}), (std::vector<std::uint64_t>{0, 1, 2}));
  const FilterConstraint empty_list{0, {}};
  EXPECT_TRUE(p.matching_cells(std::span(&empty_list, 1)).empty());
  const FilterConstraint missing{1, {99}};
  EXPECT_TRUE(p.matching_cells(std::span(&missing, 1)).empty());
  // A value listed twice must not return its cells twice.
  const FilterConstraint twice{0, {0, 0}};
  EXPECT_EQ(p.matching_cells(std::span(&twice, 1)), (std::vector<std::uint64_t>{0, 1}));
  // Constraints are combined with "and", even on the same attribute: {2, 7} and {7, 0} share only
  // 7, which is cell 1.
  const std::vector<FilterConstraint> both = {{1, {2, 7}}, {1, {7, 0}}};
  EXPECT_EQ(p.matching_cells(both), (std::vector<std::uint64_t>{1}));
}

TEST(Partition, FromPartsChecks) {
  // Makes one cell per half-open run [from, to) of point ids and numbers their single attribute
  // value from 0, so the tuples are distinct unless a case changes them.
  auto cells = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> runs) {
    std::vector<PartitionCell> out;
    std::uint32_t v = 0;
    for (auto [from, to] : runs) {
      PartitionCell c;
      c.values = {v++};
      for (std::uint32_t i = from; i < to; ++i) c.points.push_back(i);
      out.push_back(std::move(c));
    }
    return out;
  };
  auto err = [](std::vector<PartitionCell> c, std::vector<std::uint64_t> split, std::uint64_t k, std::uint64_t n) {
    auto r = AttributePartition::from_parts(std::move(c), std::move(split), k, n);
    return r.ok() ? std::string() : r.error().display();
  };
  EXPECT_EQ(err({}, {}, 0, 0), "");
  EXPECT_EQ(err(cells({{0, 1}}), {0}, 1, 0), "invalid format: an empty point set cannot contain partition cells");
  EXPECT_EQ(err(cells({{0, 5}, {5, 10}}), {0}, 1, 12), "invalid format: partition cells cover 10 points; expected 12");
  // The runs also fall short of 12 points in total, but the gap at 5 is met first and is what gets
  // reported.
  EXPECT_EQ(err(cells({{0, 5}, {6, 10}}), {0}, 1, 12),
            "invalid format: partition cells must cover contiguous point IDs; expected 5, got 6");
  // The split order must be valid even when there are no cells and no points.
  EXPECT_EQ(err({}, {0, 0}, 2, 0), "invalid format: partition split order must be a permutation of 0..k");
  EXPECT_EQ(err(cells({{0, 5}}), {0, 1, 2}, 2, 5), "invalid format: partition split-order length 3 must equal attribute count 2");
  EXPECT_EQ(err(cells({{0, 5}, {5, 12}}), {0}, 1, 10), "invalid format: partition cells contain more than the declared 10 points");
  auto dup = cells({{0, 2}, {2, 4}});
  dup[1].values = dup[0].values;
  EXPECT_EQ(err(std::move(dup), {0}, 1, 4), "invalid format: partition cell 1 duplicates a full attribute tuple");
  // Cells out of tuple order are accepted: from_parts wants contiguous points and distinct tuples,
  // not the sorted order that build() produces.
  auto reversed = cells({{0, 2}, {2, 4}});
  std::swap(reversed[0].values, reversed[1].values);
  EXPECT_EQ(err(std::move(reversed), {0}, 1, 4), "");
}

TEST(CrossCell, CoveringSubsets) {
  // The limit of 4096 is inclusive. 91 attributes have 91 * 90 / 2 = 4095 pairs, 92 have 4186, and
  // with strength 1 the count is the number of attributes itself.
  EXPECT_TRUE(covering_subset_count(2, 91).ok());
  EXPECT_EQ(covering_subset_count(2, 92).error().display(),
            "invalid input: covering strength t=2 over 92 attributes requires more than 4096 subsets; lower t or "
            "reduce the attribute schema");
  EXPECT_TRUE(covering_subset_count(1, 4096).ok());
  EXPECT_FALSE(covering_subset_count(1, 4097).ok());
  // The arguments are the other way round from covering_subset_count: attributes first, then
  // strength. The last one equals the expected number of subsets in both calls here.
  auto subsets = covering_subsets(3, 2, 3).value();
  EXPECT_EQ(subsets, (std::vector<std::vector<std::uint64_t>>{{0, 1}, {0, 2}, {1, 2}}));
  // Strength 0 gives one subset, the empty one, rather than none.
  EXPECT_EQ(covering_subsets(5, 0, 1)->size(), 1u);
}

}  // namespace
}  // namespace viduvurar::zoziz
