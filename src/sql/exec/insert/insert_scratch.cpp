/*
 * Lends the thread's InsertScratch to the first lease and a heap-allocated one to a lease nested
 * inside it; the destructor tells them apart by own_, set only for a private area.
 */
#include "sql/exec/insert/insert_scratch.hpp"

namespace viduvurar::exec::insert {

namespace {
constexpr std::size_t kKeptUpsertCapacity = 1920;

struct ThreadArea {
  InsertScratch scratch;
  bool in_use = false;
};
thread_local ThreadArea t_area;

void release_large(std::vector<std::uint8_t>& buffer) {
  // Swapping with an empty vector releases the memory, which clear() would keep.
  if (buffer.capacity() > kKeptUpsertCapacity) std::vector<std::uint8_t>().swap(buffer);
}
}  // namespace

ScratchLease::ScratchLease() {
  if (!t_area.in_use) {
    t_area.in_use = true;
    scratch_ = &t_area.scratch;
  } else {
    own_ = std::make_unique<InsertScratch>();
    scratch_ = own_.get();
  }
}

ScratchLease::~ScratchLease() {
  if (own_) return;
  release_large(t_area.scratch.upsert_current);
  release_large(t_area.scratch.upsert_out);
  t_area.in_use = false;
}

}  // namespace viduvurar::exec::insert
