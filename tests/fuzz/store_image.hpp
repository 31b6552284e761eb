// The input format of the store_image target, shared with the seed generator:
// a data file described by its header and its decrypted page bodies, sealed
// by the target under the fixtures' keys.
//
//   u8 control | block(header, 512) | block(body of page 0, 8160) | block(page 1) | ...
//   block(N) = u16 head | u16 tail | head bytes | tail bytes   (the N - head - tail
//              bytes between are zero; head and tail are cut to fit N)
//
// Pages follow until the input ends (at most kMaxImagePages). Control bit 0
// keeps the bodies' checksums as given (otherwise each is stored afresh), bit
// 1 opens without requiring authenticated commit slots.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.hpp"

namespace viduvurar::fuzz {

inline constexpr std::size_t kMaxImagePages = 32;

// Reads one block of `out.size()` bytes.
inline void read_block(Input& in, std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  std::size_t head = std::min<std::size_t>(in.u16(), out.size());
  std::size_t tail = std::min<std::size_t>(in.u16(), out.size() - head);
  const auto h = in.bytes(head);
  std::memcpy(out.data(), h.data(), h.size());
  const auto t = in.bytes(tail);
  std::memcpy(out.data() + out.size() - tail, t.data(), t.size());
}

// The block encoding of `bytes`: the longest zero run is left out.
inline std::vector<std::uint8_t> encode_block(std::span<const std::uint8_t> bytes) {
  std::size_t best_start = bytes.size(), best_len = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < bytes.size() && bytes[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  const std::size_t head = best_len == 0 ? bytes.size() : best_start;
  const std::size_t tail = bytes.size() - head - best_len;
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(head), static_cast<std::uint8_t>(head >> 8),
                                static_cast<std::uint8_t>(tail), static_cast<std::uint8_t>(tail >> 8)};
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail), bytes.end());
  return out;
}

}  // namespace viduvurar::fuzz
