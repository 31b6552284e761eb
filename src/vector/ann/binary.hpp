// BinaryCodes: a one-bit-per-dimension sketch of every point, ranked by
// Hamming distance before exact distances are computed.
//
//   words       code_words u64 words per point, point after point (empty
//               for signs-only codes)
//   signs       d entries of +1.0 or -1.0 (a fixed pseudo-random flip per
//               dimension, the same for every index of dimension d)
//   code_words  ceil(d / 64)
//   block_size  a power of two dividing d (as built: the largest, d & -d)
//
// Code of a vector v: w_i = v_i * sign_i (double), an unnormalised
// Walsh-Hadamard transform over each block of block_size values, then bit i
// (bit i % 64 of word i / 64, least significant first) set when w_i >= 0.
// Bits at positions d and above are 0. Words and signs are wiped when
// released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "vector/ann/alloc.hpp"
#include "vector/ann/error.hpp"

namespace viduvurar::zoziz {

Result<WipedVec<float>, ZozizError> generate_binary_signs(std::size_t dimension);
// Writes one code into `out` (code_words zeroed words).
Result<void, ZozizError> encode_binary_code(std::span<const float> signs, std::span<const float> v,
                                            std::size_t block_size, std::span<std::uint64_t> out);
// The number of differing bits; both codes hold the same number of words.
std::uint64_t hamming_distance(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) noexcept;

class BinaryCodes {
 public:
  BinaryCodes() = default;
  static Result<BinaryCodes, ZozizError> build(std::span<const float> data, std::size_t dimension);
  static Result<BinaryCodes, ZozizError> signs_only(std::size_t dimension);
  static Result<BinaryCodes, ZozizError> from_parts(WipedVec<std::uint64_t> words, std::size_t code_words,
                                                    WipedVec<float> signs, std::size_t block_size);

  std::span<const std::uint64_t> code(std::size_t p) const noexcept {
    return {words_.data() + p * code_words_, code_words_};
  }
  std::size_t len() const noexcept { return code_words_ == 0 ? 0 : words_.size() / code_words_; }
  std::size_t dimension() const noexcept { return signs_.size(); }
  std::size_t code_words() const noexcept { return code_words_; }
  std::size_t block_size() const noexcept { return block_size_; }
  std::span<const float> signs() const noexcept { return signs_; }
  std::span<const std::uint64_t> words() const noexcept { return words_; }

 private:
  WipedVec<std::uint64_t> words_;
  WipedVec<float> signs_;
  std::size_t code_words_ = 0;
  std::size_t block_size_ = 0;
};

}  // namespace viduvurar::zoziz
