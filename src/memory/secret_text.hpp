// Buffers for opened plaintext: strings and byte vectors whose storage is
// overwritten with zeros over its whole capacity whenever it is released
// (growth, shrinking, destruction), and helpers that wipe ordinary strings
// and JSON values before they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::memory {

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// Text whose heap storage is zeroed when freed. A short text lives inside
// the object (no heap): `wipe` zeroes that too.
using SecretText = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
using SecretByteVector = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Zeroes the whole capacity and empties the text.
template <class S>
void wipe(S& s) noexcept {
  s.resize(s.capacity());
  secure_zero(s.data(), s.size());
  s.clear();
}

// For a text about to be destroyed: zeroes what its release will not. A
// text held inside the object (short-string storage) is wiped here; a heap
// buffer is zeroed whole by the allocator as it is freed, so it is not
// zeroed twice.
inline void wipe_before_release(SecretText& s) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(s.data());
  const auto self = reinterpret_cast<std::uintptr_t>(&s);
  if (at >= self && at < self + sizeof(s)) wipe(s);
}

// Zeroes every string, number text and key of the value, then makes it null.
void wipe_json(sql::JsonValue& value) noexcept;

}  // namespace viduvurar::memory
