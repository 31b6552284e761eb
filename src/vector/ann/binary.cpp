/*
 * Turns float vectors into one bit per dimension, so that distances can be estimated by counting
 * differing bits. Each vector is multiplied by a fixed row of random signs, mixed by a
 * Walsh-Hadamard transform within blocks, and reduced to the signs of the results. An index gets
 * its codes by encoding points in parallel, by checking and adopting stored parts, or it starts
 * with the signs alone. Codes are comparable only if they share signs and block size, so both are
 * kept beside the words.
 */
#include "vector/ann/binary.hpp"

#include <fmt/format.h>

#include <bit>

#include "common/panic.hpp"
#include "vector/ann/float_text.hpp"
#include "vector/ann/parallel.hpp"
#include "vector/ann/point.hpp"
#include "vector/ann/rng.hpp"

namespace viduvurar::zoziz {
namespace {

// The fixed key of the sign stream: "zoziz:binary-code-signs:fixed:v1",
// read as eight little-endian words.
std::array<std::uint32_t, 8> sign_key() noexcept {
  static constexpr char kText[] = "zoziz:binary-code-signs:fixed:v1";
  std::array<std::uint32_t, 8> key{};
  // Reads exactly 32 characters and leaves out the terminating zero; i % 4 places each one in its
  // word, lowest byte first.
  for (std::size_t i = 0; i < 32; ++i)
    key[i / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(kText[i])) << (8 * (i % 4));
  return key;
}

constexpr const char* kLabel = "binary-code vector";

}  // namespace

// Key and stream are constant, so the same dimension always gives the same signs, and a shorter
// row is a prefix of a longer one. Each sign uses one 64-bit draw, with the lower half of the
// range giving +1.
Result<WipedVec<float>, ZozizError> generate_binary_signs(std::size_t d) {
  WipedVec<float> signs;
  if (auto r = try_reserve(signs, d); !r.ok())
    return Err{ZozizError::overflow(fmt::format("cannot allocate {} binary signs: {}", d, alloc_failure_text(r.error())))};
  ChaCha12 rng(sign_key(), 0);
  for (std::size_t i = 0; i < d; ++i) signs.push_back(rng.next_u64() < (std::uint64_t{1} << 63) ? 1.0f : -1.0f);
  return signs;
}

// `v` needs at least as many values as `signs`, and `block` must be a power of two dividing that
// count. `out` must be zeroed beforehand, because bits are only ever set.
Result<void, ZozizError> encode_binary_code(std::span<const float> signs, std::span<const float> v,
                                            std::size_t block, std::span<std::uint64_t> out) {
  const std::size_t d = signs.size();
  WipedVec<double> w;
  if (auto r = try_resize(w, d); !r.ok())
    return Err{ZozizError::overflow(
        fmt::format("cannot allocate {}-dimension Walsh-Hadamard workspace: {}", d, alloc_failure_text(r.error())))};
  for (std::size_t i = 0; i < d; ++i) w[i] = static_cast<double>(v[i]) * static_cast<double>(signs[i]);
  // Each block is transformed on its own, in place. With block 2, the values 3 and -5 become -2
  // and 8, so bit 0 stays clear and bit 1 is set. The results are not scaled, since only their
  // signs are used.
  for (std::size_t start = 0; start < d; start += block)
    for (std::size_t h = 1; h < block; h *= 2)
      for (std::size_t g = start; g < start + block; g += 2 * h)
        for (std::size_t j = g; j < g + h; ++j) {
          const double x = w[j], y = w[j + h];
          w[j] = x + y;
          w[j + h] = x - y;
        }
  for (std::size_t i = 0; i < d; ++i)
    if (w[i] >= 0.0) out[i / 64] |= std::uint64_t{1} << (i % 64);
  return {};
}

std::uint64_t hamming_distance(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept {
  VIDU_ASSERT(a.size() == b.size(), "binary codes must have equal lengths");
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  // Four separate sums let the counts run independently of each other. Six words take one round
  // here and leave two for the loop below.
  for (; i + 4 <= a.size(); i += 4) {
    s0 += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i]));
    s1 += static_cast<std::uint64_t>(std::popcount(a[i + 1] ^ b[i + 1]));
    s2 += static_cast<std::uint64_t>(std::popcount(a[i + 2] ^ b[i + 2]));
    s3 += static_cast<std::uint64_t>(std::popcount(a[i + 3] ^ b[i + 3]));
  }
  for (; i < a.size(); ++i) s0 += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i]));
  return s0 + s1 + s2 + s3;
}

Result<BinaryCodes, ZozizError> BinaryCodes::build(std::span<const float> data, std::size_t d) {
  // Must come first, as the checks below divide by d.
  if (d == 0) return Err{ZozizError::invalid_input(fmt::format("{} dimension must be greater than zero", kLabel))};
  if (data.size() % d != 0)
    return Err{ZozizError::invalid_input(
        fmt::format("{} length {} must be divisible by dimension {}", kLabel, data.size(), d))};
  const std::size_t n = data.size() / d;
  // Point numbers must fit in 32 bits.
  if (n >= (std::size_t{1} << 32))
    return Err{ZozizError::overflow(fmt::format("{} point count exceeds the u32 identifier space", kLabel))};
  VIDU_TRY(validate_finite_values(kLabel, data, d));
  BinaryCodes out;
  out.signs_ = VIDU_TRY(generate_binary_signs(d));
  // Rounds up to whole words: 100 dimensions need 2.
  out.code_words_ = (d + 63) / 64;
  // Isolates the lowest set bit, the largest power of two dividing d: 96 gives 32. An odd d gives
  // 1, and then the transform mixes nothing.
  out.block_size_ = d & (~d + 1);
  std::size_t total = 0;
  if (!checked_mul(n, out.code_words_, total)) return Err{ZozizError::overflow("binary-code shape overflows usize")};
  if (auto r = try_resize(out.words_, total); !r.ok())
    return Err{ZozizError::overflow(
        fmt::format("cannot allocate {} binary-code words: {}", total, alloc_failure_text(r.error())))};
  // Each point writes only its own slice of words_, so the workers need no lock. The resize above
  // has zeroed the words, as the encoder requires.
  VIDU_TRY(parallel_items(
      n,
      [&](std::size_t p) {
        return encode_binary_code(out.signs_, data.subspan(p * d, d), out.block_size_,
                                  std::span<std::uint64_t>(out.words_.data() + p * out.code_words_, out.code_words_));
      },
      256));
  return out;
}

// Gives the same signs and block size as build for this dimension, but holds no codes.
Result<BinaryCodes, ZozizError> BinaryCodes::signs_only(std::size_t d) {
  if (d == 0) return Err{ZozizError::invalid_input("binary-code dimension must be greater than zero")};
  BinaryCodes out;
  out.signs_ = VIDU_TRY(generate_binary_signs(d));
  out.code_words_ = (d + 63) / 64;
  out.block_size_ = d & (~d + 1);
  return out;
}

// Takes over stored parts after checking them. The order counts: a nonzero d makes `want` at least
// 1, so code_words is known to be nonzero before it is used as a divisor.
Result<BinaryCodes, ZozizError> BinaryCodes::from_parts(WipedVec<std::uint64_t> words, std::size_t code_words,
                                                        WipedVec<float> signs, std::size_t block_size) {
  const std::size_t d = signs.size();
  if (d == 0) return Err{ZozizError::invalid_format("binary-code dimension must be greater than zero")};
  const std::size_t want = (d + 63) / 64;
  if (code_words != want)
    return Err{ZozizError::invalid_format(
        fmt::format("binary code_words {} must equal ceil({}/64) = {}", code_words, d, want))};
  if (words.size() % code_words != 0)
    return Err{ZozizError::invalid_format(
        fmt::format("binary code length {} must be divisible by code_words {}", words.size(), code_words))};
  if (words.size() / code_words >= (std::size_t{1} << 32))
    return Err{ZozizError::overflow("binary-code point count exceeds the u32 identifier space")};
  // Any power of two dividing d is accepted, not just the largest one that build picks.
  if (block_size == 0 || (block_size & (block_size - 1)) != 0 || d % block_size != 0)
    return Err{ZozizError::invalid_format(fmt::format(
        "binary block size {} must be a nonzero power of two dividing dimension {}", block_size, d))};
  for (std::size_t i = 0; i < d; ++i)
    if (!(signs[i] == 1.0f || signs[i] == -1.0f) || (signs[i] == 0.0f))
      return Err{ZozizError::invalid_format(
          fmt::format("binary sign for dimension {} must be -1 or 1, got {}", i, float_text(signs[i])))};
  // With 100 dimensions the last word uses bits 0 to 35, and bits 36 to 63 must be clear or
  // hamming_distance would count them. A multiple of 64 is skipped because it has no spare bits,
  // and the mask would then cover the whole word.
  if (d % 64 != 0) {
    const std::uint64_t spare = ~((std::uint64_t{1} << (d % 64)) - 1);
    for (std::size_t p = 0; p < words.size() / code_words; ++p)
      if (words[p * code_words + code_words - 1] & spare)
        return Err{ZozizError::invalid_format("binary code sets bits beyond the vector dimension")};
  }
  BinaryCodes out;
  out.words_ = std::move(words);
  out.signs_ = std::move(signs);
  out.code_words_ = code_words;
  out.block_size_ = block_size;
  return out;
}

}  // namespace viduvurar::zoziz
