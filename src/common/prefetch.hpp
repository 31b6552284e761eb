// Asking for the cache lines of a value before a walk through it.
//
// A walk through a length-prefixed format (TSVECTOR records, JSONB members)
// is a chain of dependent loads: each step learns where the next one is only
// from the bytes it has just read. When the value is out of the caches (the
// page of a scanned row was read or last touched long ago), every new line
// the chain reaches is a memory wait of its own, one after the other.
// prefetch_lines asks for the lines of the first `most` bytes at once, so
// that those waits overlap and the walk meets lines already on their way.
// A hint only: it reads nothing, faults on nothing, and changes no result;
// bytes past `most` are left to the hardware's stream prefetcher, which has
// learnt the direction by then.
#pragma once

#include <cstddef>
#include <string_view>

namespace viduvurar {

inline constexpr std::size_t kCacheLine = 64;

inline void prefetch_lines(std::string_view bytes, std::size_t most = 4096) noexcept {
  const std::size_t n = bytes.size() < most ? bytes.size() : most;
  for (std::size_t at = 0; at < n; at += kCacheLine) __builtin_prefetch(bytes.data() + at);
}

}  // namespace viduvurar
