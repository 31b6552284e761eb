// Member order for writers that meet an object's members in input order and
// must give them in key order (json_key_less), the last of repeated keys
// kept: what parsing an object into a JsonValue does.
//
// `json_key_prefix` packs a key's first eight bytes big-endian, zero-padded:
// where two prefixes differ, their order is the keys' order, so most
// comparisons need no look at the keys themselves.
//
// `order_members(n, less, order)` fills `order` with 0..n-1 stably sorted by
// `less(i, j)` over member indices (input order among equal keys); a writer
// then keeps, of each run of equal keys, the last one.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace viduvurar::sql {

inline std::uint64_t json_key_prefix(std::string_view key) noexcept {
  const std::size_t n = key.size();
  if (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, key.data(), 8);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
    return w;
  }
  // Byte by byte: a short copy into a word would stall the load that follows.
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < n; ++i)
    prefix |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (56 - 8 * i);
  return prefix;
}

template <class Less>
void order_members(std::size_t n, Less less, std::vector<std::size_t>& order) {
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (n <= 32) {  // insertion sort: stable, and no buffer
    for (std::size_t i = 1; i < n; ++i) {
      const std::size_t v = order[i];
      std::size_t j = i;
      for (; j > 0 && less(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
  } else {
    std::stable_sort(order.begin(), order.end(), less);
  }
}

}  // namespace viduvurar::sql
