/*
 * Hands out aligned memory for index buffers by one of two routes, chosen by size: aligned
 * operator new below 2 MiB, an anonymous mapping from there on. Freeing repeats the choice from
 * the byte count alone, so the caller must pass the size it asked for. A separate function
 * supplies the message texts for failed allocations.
 */
#include "vector/ann/alloc.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace viduvurar::zoziz {
namespace {

constexpr std::size_t kLine = 64;
constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t huge_length(std::size_t bytes) noexcept { return (bytes + kHuge - 1) & ~(kHuge - 1); }

}  // namespace

void* index_buffer_allocate(std::size_t bytes) {
  if (bytes < kHuge) return ::operator new(bytes, std::align_val_t{kLine});
  // Keeps the rounding and the extra huge page below from wrapping around.
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHuge) throw std::bad_alloc();
  const std::size_t length = huge_length(bytes);
  // Map one huge page more than needed and cut the ends off, so the buffer
  // starts on a huge-page boundary.
  void* raw = ::mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1);
  // For 4 MiB mapped at address 3 MiB, the buffer starts at 4 MiB and ends at 8 MiB; 1 MiB is cut
  // off at each end.
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = aligned + length, raw_end = start + length + kHuge;
  if (raw_end > end) ::munmap(reinterpret_cast<void*>(end), raw_end - end);
  // Only advice: without huge pages the buffer is the same, in small pages.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void index_buffer_free(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHuge) {
    ::operator delete(p, std::align_val_t{kLine});
    return;
  }
  ::munmap(p, huge_length(bytes));
}

std::string_view alloc_failure_text(AllocFailure failure) noexcept {
  switch (failure) {
    case AllocFailure::CapacityOverflow:
      return "memory allocation failed because the computed capacity exceeded the collection's maximum";
    case AllocFailure::AllocatorError:
      return "memory allocation failed because the memory allocator returned an error";
  }
  return "memory allocation failed";
}

}  // namespace viduvurar::zoziz
