#include "storage/buffer/page_blocks.hpp"

#include <array>
#include <new>

namespace viduvurar::storage::page_blocks {

namespace {

// Set when the thread's stock has been destroyed (thread exit): blocks freed
// later in that thread's teardown go straight to the heap.
thread_local bool stock_gone = false;

struct Stock {
  std::size_t bytes = 0;
  std::size_t count = 0;
  std::array<void*, kStockBlocks> blocks{};

  Stock() = default;
  Stock(const Stock&) = delete;
  Stock& operator=(const Stock&) = delete;
  ~Stock() {
    stock_gone = true;
    while (count > 0) ::operator delete(blocks[--count]);
  }
};

Stock& stock() noexcept {
  thread_local Stock s;
  return s;
}

}  // namespace

void* take(std::size_t bytes) {
  if (stock_gone) return ::operator new(bytes);
  Stock& s = stock();
  if (s.count > 0 && s.bytes == bytes) return s.blocks[--s.count];
  return ::operator new(bytes);
}

void give(void* block, std::size_t bytes) noexcept {
  if (stock_gone) {
    ::operator delete(block);
    return;
  }
  Stock& s = stock();
  if (s.bytes == 0) s.bytes = bytes;
  if (s.bytes == bytes && s.count < kStockBlocks) {
    s.blocks[s.count++] = block;
    return;
  }
  ::operator delete(block);
}

std::size_t stocked() noexcept { return stock_gone ? 0 : stock().count; }

}  // namespace viduvurar::storage::page_blocks
