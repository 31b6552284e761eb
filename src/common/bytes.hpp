// Fixed-width integer loads and stores in a given byte order. On-disk
// structures are little-endian; order-preserving keys are big-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace viduvurar {

// The size of T picks the branch at compile time; sizes other than 1, 2 and 4 take the 64-bit one,
// so T must be an integer of at most 8 bytes.
template <class T>
constexpr T byteswap_(T v) noexcept {
  if constexpr (sizeof(T) == 1)
    return v;
  else if constexpr (sizeof(T) == 2)
    return static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(v)));
  else if constexpr (sizeof(T) == 4)
    return static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(v)));
  else
    return static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(v)));
}

template <class T>
inline T load_le(const void* p) noexcept {
  T v;
  // Copying bytes lets p have any alignment; sizeof(T) bytes must be readable there.
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) v = byteswap_(v);
  return v;
}
template <class T>
inline void store_le(void* p, T v) noexcept {
  // Swaps the by-value copy, so the caller's variable keeps its value.
  if constexpr (std::endian::native == std::endian::big) v = byteswap_(v);
  std::memcpy(p, &v, sizeof(T));
}
template <class T>
inline T load_be(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  // On a little-endian host the bytes 12 34 load as 0x3412 and become 0x1234.
  if constexpr (std::endian::native == std::endian::little) v = byteswap_(v);
  return v;
}
template <class T>
inline void store_be(void* p, T v) noexcept {
  // Most significant byte first makes memcmp order match unsigned order: as 16-bit values, 1 is
  // stored as 00 01 and 256 as 01 00.
  if constexpr (std::endian::native == std::endian::little) v = byteswap_(v);
  std::memcpy(p, &v, sizeof(T));
}

inline std::uint16_t load_le16(const void* p) noexcept { return load_le<std::uint16_t>(p); }
inline std::uint32_t load_le32(const void* p) noexcept { return load_le<std::uint32_t>(p); }
inline std::uint64_t load_le64(const void* p) noexcept { return load_le<std::uint64_t>(p); }
inline void store_le16(void* p, std::uint16_t v) noexcept { store_le(p, v); }
inline void store_le32(void* p, std::uint32_t v) noexcept { store_le(p, v); }
inline void store_le64(void* p, std::uint64_t v) noexcept { store_le(p, v); }

}  // namespace viduvurar
