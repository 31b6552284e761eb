// The page allocator of the write transaction and the persistent free list
// of reusable page ids.
//
// FreeList is persistent: the committed list, the writer's working copy and
// every savepoint's copy share their chunks and nodes by reference count, a
// copy costs two reference increments, and a shared node is never changed
// (a list that needs to change it takes its own copy of the node's fields).
// Ids live in vectors (chunks), taken from the end; `zeros` counts pending
// entries for page 0 at the head.
//
// PageAllocator hands out ids for copy-on-write: first from the free list,
// then by raising the high-water mark. It never hands out an id freed by
// the same transaction: such a page may still belong to the last commit,
// which snapshots and crash recovery rely on; freed ids go to the commit,
// which recycles them once no snapshot can reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/panic.hpp"
#include "common/result.hpp"
#include "storage/error.hpp"
#include "storage/page_id.hpp"

namespace viduvurar::storage {

class FreeList {
 public:
  FreeList() = default;
  FreeList(const FreeList&) = default;
  FreeList& operator=(const FreeList&) = default;
  FreeList(FreeList&& o) noexcept;
  FreeList& operator=(FreeList&& o) noexcept;
  ~FreeList();

  // Pops return the ids in vector order.
  static FreeList from_ids(std::vector<PageId> ids);
  // Puts the ids in front as one chunk; pops return the last element first.
  void push_chunk(std::vector<PageId> ids);
  // Pops return the ids in vector order, before everything older.
  void push_ids(std::vector<PageId> ids);
  void push_one(PageId id) { push_chunk({id}); }

  std::optional<PageId> pop();
  std::optional<PageId> peek() const;
  // Pops ids from the top while `pred(id)` holds for the next one: the same
  // as `while (peek() && pred(*peek())) pop();`, walking a chunk's ids in
  // place instead of one call each.
  template <class Pred>
  void pop_while(Pred&& pred);

  // The chunk the next pop takes from, when it has ids left and no page-0
  // entry comes before them; null otherwise.
  std::shared_ptr<const std::vector<PageId>> top_chunk() const noexcept;
  // Pops every id left in the top chunk when that chunk is `chunk` and no
  // page-0 entry comes before it, in one step: the same as `pop_while` with
  // a predicate that holds for each of them. True when it did.
  bool drop_top_chunk(const std::vector<PageId>* chunk);

  std::uint64_t total() const noexcept { return total_; }
  bool empty() const noexcept { return total_ == 0; }

 private:
  friend class PageAllocator;
  struct Node;

  // Makes the head usable: while it holds neither zeros nor chunk ids,
  // takes over the rest node's fields.
  void normalize();
  // Takes chunk[remaining - 1]; remaining > 0.
  PageId take_chunk_id();
  void release_chain() noexcept;

  std::shared_ptr<const std::vector<PageId>> chunk_;
  std::size_t remaining_ = 0;
  std::shared_ptr<Node> rest_;
  std::uint64_t total_ = 0;
  std::uint64_t zeros_ = 0;
};

template <class Pred>
void FreeList::pop_while(Pred&& pred) {
  for (;;) {
    normalize();
    if (zeros_ > 0) {
      if (!pred(PageId{0})) return;
      --zeros_;
      --total_;
      continue;
    }
    if (remaining_ == 0) return;
    VIDU_ASSERT(chunk_ && remaining_ <= chunk_->size(), "free list remaining count exceeds its chunk");
    const PageId* ids = chunk_->data();
    std::size_t left = remaining_;
    while (left > 0 && pred(ids[left - 1])) --left;
    total_ -= remaining_ - left;
    remaining_ = left;
    if (left > 0) return;
  }
}

class PageAllocator {
 public:
  PageAllocator() = default;
  PageAllocator(FreeList free_list, std::uint32_t next_page_id)
      : free_list_(std::move(free_list)), next_page_id_(next_page_id) {}

  // An id from the free list, else the high-water mark; PageIdExhausted
  // (nothing changed) when the mark has reached 0xFFFFFFFF.
  Result<PageId, StorageError> allocate();
  // The same, but never page 0 (overflow chains): page 0 becomes a pending
  // free entry instead.
  Result<PageId, StorageError> allocate_nonzero();
  // A new id from the high-water mark, leaving the free list untouched;
  // PageIdExhausted (nothing changed) when the mark has reached 0xFFFFFFFF.
  Result<PageId, StorageError> allocate_new();

  // Ids this transaction released; the commit takes them over.
  std::vector<PageId>& freed() noexcept { return freed_; }
  const std::vector<PageId>& freed() const noexcept { return freed_; }
  // Every id handed out by this transaction, in order.
  std::vector<PageId>& allocated() noexcept { return allocated_; }
  const std::vector<PageId>& allocated() const noexcept { return allocated_; }
  FreeList& free_list() noexcept { return free_list_; }
  const FreeList& free_list() const noexcept { return free_list_; }
  std::uint32_t next_page_id() const noexcept { return next_page_id_; }
  void set_next_page_id(std::uint32_t next) noexcept { next_page_id_ = next; }

  void free_page(PageId id) { freed_.push_back(id); }

 private:
  std::vector<PageId> freed_;
  std::vector<PageId> allocated_;
  FreeList free_list_;
  std::uint32_t next_page_id_ = 0;
};

}  // namespace viduvurar::storage
