// Zeroing a value's bytes in place, for a holder of secret text that took
// a byte value over (moved, not copied) and must overwrite it before the
// value is released.
//
// Only bytes this value alone holds are written: its inline bytes, or a
// heap payload (HeapBlock, whose bytes follow the block) with a single
// reference. A borrowed value views bytes it does not own, and a heap
// payload shared with copies belongs to them too: both are left as they
// are, as is every value of a kind without bytes. The value keeps its kind
// and length, now all zero bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/secret.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

inline void zero_unshared_bytes(Value& v) noexcept {
  if (!is_byte_tag(v.tag()) || v.is_borrowed()) return;
  const std::string_view bytes = v.bytes_unchecked();
  if (bytes.empty()) return;
  char* data = const_cast<char*>(bytes.data());
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const auto self = reinterpret_cast<std::uintptr_t>(&v);
  if (at >= self && at < self + sizeof(Value)) {  // inline bytes
    secure_zero(data, bytes.size());
    return;
  }
  auto* block = reinterpret_cast<detail::HeapBlock*>(data) - 1;
  if (block->refs.load(std::memory_order_acquire) == 1) secure_zero(data, bytes.size());
}

}  // namespace viduvurar::sql
