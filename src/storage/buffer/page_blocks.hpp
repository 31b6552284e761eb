// Page images are allocated and freed once per buffer-pool miss (a scan of a
// table larger than the cache loads a page and evicts one for every page it
// reads). PageBlockAllocator gives shared pages their memory from a small
// stock of freed blocks kept per thread, so that this steady churn costs no
// heap call and never hands the heap's top back to the system only to fault
// it in again on the next page.
//
// Invariants: a stock holds blocks of one size only (the first size it is
// given; other sizes go straight to the heap), at most kStockBlocks of them;
// a block may be freed on any thread and joins that thread's stock; the
// stock is freed when its thread ends. Blocks are handed out uninitialised.
#pragma once

#include <cstddef>

namespace viduvurar::storage {

namespace page_blocks {

inline constexpr std::size_t kStockBlocks = 16;

// A block of `bytes` bytes (from the calling thread's stock when it holds
// blocks of that size).
void* take(std::size_t bytes);
// Returns a block obtained from take(bytes).
void give(void* block, std::size_t bytes) noexcept;
// Blocks in the calling thread's stock.
std::size_t stocked() noexcept;

}  // namespace page_blocks

template <class T>
struct PageBlockAllocator {
  using value_type = T;

  PageBlockAllocator() noexcept = default;
  template <class U>
  PageBlockAllocator(const PageBlockAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(page_blocks::take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { page_blocks::give(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const PageBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace viduvurar::storage
