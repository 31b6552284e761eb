// try_reserve: reserving room for a received count as a value, not an
// exception. Counts reach it only after they were checked against the bytes
// present and the protocol's limits, so a failure here means the process is
// out of memory, which the codecs report as their own error.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>

namespace viduvurar::replication {

template <class V>
bool try_reserve(V& v, std::uint64_t count) {
  try {
    v.reserve(static_cast<std::size_t>(count));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace viduvurar::replication
