// BLAKE3 (plain, keyed and key-derivation modes, extendable output), our
// implementation of the published algorithm: the chunk tree and its state
// here, the single-block compression in blake3_compress.hpp (portable, or
// SSE4.1 rows), eight chunks or parent nodes at once on AVX2
// (blake3_lanes.hpp). Used for Merkle digests, overflow-payload digests
// and the memory store's keyed hashes.
//
// Two ways in, giving the same output bit for bit. Streaming (update, then
// finalize) cannot know whether more input follows, so it always keeps the
// last chunk back and merges parents one at a time as chunks complete.
// A whole message (finalize_with on a fresh state, and the functions at
// the bottom) has its length known: every whole chunk but a lone root's
// goes through the eight-lane kernel, and the parents of each tree level
// are compressed eight at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/secret.hpp"

namespace viduvurar::storage {

class Blake3 {
 public:
  static constexpr std::size_t kKeyLen = 32;
  static constexpr std::size_t kOutLen = 32;

  // Plain hashing.
  Blake3() noexcept;
  // Keyed hashing (a MAC or PRF) under a 32-byte key.
  static Blake3 keyed(std::span<const std::uint8_t, kKeyLen> key) noexcept;
  // Key derivation: the context string should be hard-coded, unique to its
  // use; the key material goes in through update().
  static Blake3 derive_key(std::string_view context) noexcept;

  Blake3(const Blake3&) noexcept = default;
  Blake3& operator=(const Blake3&) noexcept = default;
  ~Blake3();  // the state may hold a key: it is wiped

  Blake3& update(std::span<const std::uint8_t> input) noexcept;
  Blake3& update(std::string_view input) noexcept;
  // Writes out.size() bytes of output (any length); the state stays usable.
  void finalize(std::span<std::uint8_t> out) const noexcept;
  std::array<std::uint8_t, kOutLen> finalize() const noexcept;
  // The output of update(input) then finalize(out), leaving this state as
  // it is. On a state that has taken no input yet, `input` is the whole
  // message and is hashed as one (see above): the fast way for a caller
  // that holds all of it.
  void finalize_with(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) const noexcept;
  std::array<std::uint8_t, kOutLen> finalize_with(std::span<const std::uint8_t> input) const noexcept;

 private:
  Blake3(const std::uint32_t key[8], std::uint32_t flags) noexcept;

  std::uint32_t key_[8];
  std::uint32_t flags_;
  // Current chunk.
  std::uint32_t chunk_cv_[8];
  std::uint64_t chunk_counter_;
  std::uint8_t block_[64];
  std::uint8_t block_len_;
  std::uint8_t blocks_compressed_;
  // Chaining values of completed subtrees, one per set bit of the chunk count.
  std::uint32_t cv_stack_[54][8];
  std::uint8_t cv_stack_len_;
};

// Whole messages, hashed as finalize_with does.
std::array<std::uint8_t, 32> blake3(std::span<const std::uint8_t> input) noexcept;
std::array<std::uint8_t, 32> blake3_keyed(const SecretKey32& key,
                                          std::span<const std::uint8_t> input) noexcept;
// derive_key mode with 32 bytes of output, returned as a secret.
SecretKey32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) noexcept;

}  // namespace viduvurar::storage
