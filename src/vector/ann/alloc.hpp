// Memory helpers of the vector index.
//
// - index_buffer_allocate / index_buffer_free: the storage of every index
//   buffer. Buffers start on a 64-byte boundary, so a row of 64 bytes or a
//   multiple of it occupies whole cache lines; from 2 MiB on they start on a
//   2 MiB boundary and ask the kernel for transparent huge pages, so random
//   reads over vectors, codes and graph rows miss the TLB less. Failure
//   throws std::bad_alloc, as operator new does.
// - IndexBufferAllocator<T> / IndexVec<T>: a std::vector over that storage,
//   for index buffers that hold no vector data (graph rows).
// - WipedVec<T>: a std::vector whose allocator overwrites every buffer with
//   zeros over its whole capacity before freeing it (growth included), for
//   vector data: points, codes, norms, query copies, segment bodies.
// - try_reserve / try_resize: reservations sized by data that report failure
//   as a value instead of ending the process. The failure texts are
//   "memory allocation failed because the computed capacity exceeded the
//   collection's maximum" (the size cannot be represented) and "memory
//   allocation failed because the memory allocator returned an error".
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace viduvurar::zoziz {

void* index_buffer_allocate(std::size_t bytes);
void index_buffer_free(void* p, std::size_t bytes) noexcept;

template <class T>
T* allocate_index_buffer(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
  return static_cast<T*>(index_buffer_allocate(n * sizeof(T)));
}

template <class T>
struct IndexBufferAllocator {
  using value_type = T;
  IndexBufferAllocator() noexcept = default;
  template <class U>
  IndexBufferAllocator(const IndexBufferAllocator<U>&) noexcept {}  // NOLINT implicit
  T* allocate(std::size_t n) { return allocate_index_buffer<T>(n); }
  void deallocate(T* p, std::size_t n) noexcept { index_buffer_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const IndexBufferAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using IndexVec = std::vector<T, IndexBufferAllocator<T>>;

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT implicit
  T* allocate(std::size_t n) { return allocate_index_buffer<T>(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    index_buffer_free(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using WipedVec = std::vector<T, WipingAllocator<T>>;

enum class AllocFailure : unsigned char { CapacityOverflow, AllocatorError };

// The allocator's failure text.
std::string_view alloc_failure_text(AllocFailure failure) noexcept;

template <class V>
Result<void, AllocFailure> try_reserve(V& v, std::size_t n) {
  if (n > v.max_size()) return Err{AllocFailure::CapacityOverflow};
  try {
    v.reserve(n);
  } catch (const std::length_error&) {
    return Err{AllocFailure::CapacityOverflow};
  } catch (const std::bad_alloc&) {
    return Err{AllocFailure::AllocatorError};
  }
  return {};
}

template <class V>
Result<void, AllocFailure> try_resize(V& v, std::size_t n) {
  VIDU_TRY(try_reserve(v, n));
  v.resize(n);
  return {};
}

// a * b, or nothing when it does not fit a size_t.
inline bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) noexcept {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace viduvurar::zoziz
