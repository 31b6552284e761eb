/*
 * Implements a stack of reusable page ids whose copies share storage, and the allocator that draws
 * on it. A list is a head, made of pending zeros and then the unused front of a chunk, followed by
 * a chain of nodes holding further lists; a head's total_ counts its whole chain. Taking ids
 * relies on normalize to pull the next node into an empty head, while push_chunk moves the old
 * list into a new node. PageAllocator works on these fields directly, falls back to the high-water
 * mark and records every id it hands out.
 */
#include "storage/buffer/allocator.hpp"

#include <algorithm>
#include <atomic>

#include "common/panic.hpp"

namespace viduvurar::storage {

namespace {

// A small transaction hands out a few ids: the first reserves room for
// several, so the list is not regrown at the second and the third.
constexpr std::size_t kFirstAllocatedCapacity = 8;

void note_allocated(std::vector<PageId>& allocated, PageId id) {
  if (allocated.capacity() == 0) allocated.reserve(kFirstAllocatedCapacity);
  allocated.push_back(id);
}

}  // namespace

struct FreeList::Node {
  FreeList list;
};

// The counts are reset in the source along with its pointers, so a moved-from list is a valid
// empty one. push_chunk relies on this when it moves *this into a node.
FreeList::FreeList(FreeList&& o) noexcept
    : chunk_(std::move(o.chunk_)),
      remaining_(std::exchange(o.remaining_, 0)),
      rest_(std::move(o.rest_)),
      total_(std::exchange(o.total_, 0)),
      zeros_(std::exchange(o.zeros_, 0)) {}

FreeList& FreeList::operator=(FreeList&& o) noexcept {
  if (this != &o) {
    release_chain();
    chunk_ = std::move(o.chunk_);
    remaining_ = std::exchange(o.remaining_, 0);
    rest_ = std::move(o.rest_);
    total_ = std::exchange(o.total_, 0);
    zeros_ = std::exchange(o.zeros_, 0);
  }
  return *this;
}

FreeList::~FreeList() { release_chain(); }

void FreeList::release_chain() noexcept {
  // Frees nodes held only by this list one by one, so that a long chain
  // never recurses through node destructors.
  while (rest_ && rest_.use_count() == 1) {
    std::shared_ptr<Node> node = std::move(rest_);
    // The next link is taken out before the node goes, so its destructor finds no chain to follow.
    rest_ = std::move(node->list.rest_);
    node.reset();
  }
  rest_.reset();
  chunk_.reset();
}

FreeList FreeList::from_ids(std::vector<PageId> ids) {
  FreeList list;
  if (ids.empty()) return list;
  // Ids are taken from the end of a chunk, so {3, 5, 9} is stored as {9, 5, 3} and pops as 3, 5,
  // 9.
  std::reverse(ids.begin(), ids.end());
  list.remaining_ = ids.size();
  list.total_ = ids.size();
  list.chunk_ = std::make_shared<const std::vector<PageId>>(std::move(ids));
  return list;
}

void FreeList::normalize() {
  while (zeros_ == 0 && remaining_ == 0) {
    if (!rest_) {
      chunk_.reset();
      return;
    }
    std::shared_ptr<Node> node = std::move(rest_);
    // A sole owner may empty the node. use_count is a relaxed read, so the fence orders these
    // moves after the other owners' releases. A shared node is copied from instead, since other
    // lists still read it.
    if (node.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      FreeList& src = node->list;
      chunk_ = std::move(src.chunk_);
      remaining_ = src.remaining_;
      rest_ = std::move(src.rest_);
      total_ = src.total_;
      zeros_ = src.zeros_;
    } else {
      const FreeList& src = node->list;
      chunk_ = src.chunk_;
      remaining_ = src.remaining_;
      rest_ = src.rest_;
      total_ = src.total_;
      zeros_ = src.zeros_;
    }
  }
}

PageId FreeList::take_chunk_id() {
  VIDU_ASSERT(chunk_ && remaining_ <= chunk_->size(), "free list remaining count exceeds its chunk");
  --remaining_;
  --total_;
  return (*chunk_)[remaining_];
}

std::optional<PageId> FreeList::pop() {
  normalize();
  if (zeros_ > 0) {
    --zeros_;
    --total_;
    return PageId{0};
  }
  if (remaining_ > 0) {
    const PageId id = take_chunk_id();
    // Pulls up the next node at once, because top_chunk looks at the head alone.
    normalize();
    return id;
  }
  return std::nullopt;
}

std::shared_ptr<const std::vector<PageId>> FreeList::top_chunk() const noexcept {
  if (zeros_ > 0 || remaining_ == 0) return nullptr;
  return chunk_;
}

bool FreeList::drop_top_chunk(const std::vector<PageId>* chunk) {
  normalize();
  // Chunks are compared by address, not by content.
  if (zeros_ > 0 || remaining_ == 0 || chunk_.get() != chunk) return false;
  total_ -= remaining_;
  remaining_ = 0;
  normalize();
  return true;
}

std::optional<PageId> FreeList::peek() const {
  // A const list cannot be normalized, so this walks past empty heads instead.
  const FreeList* at = this;
  while (at != nullptr) {
    if (at->zeros_ > 0) return PageId{0};
    if (at->remaining_ > 0) return (*at->chunk_)[at->remaining_ - 1];
    at = at->rest_ ? &at->rest_->list : nullptr;
  }
  return std::nullopt;
}

void FreeList::push_chunk(std::vector<PageId> ids) {
  if (ids.empty()) return;
  normalize();
  const std::uint64_t old_total = total_;
  std::shared_ptr<Node> rest;
  if (old_total > 0) {
    rest = std::make_shared<Node>();
    rest->list = std::move(*this);
  } else {
    release_chain();
  }
  // The sizes are read before `ids` is moved away. Pushing 3 ids onto a list of 5 gives a total of
  // 8, with 5 still recorded in the rest node.
  remaining_ = ids.size();
  total_ = ids.size() + old_total;
  zeros_ = 0;
  chunk_ = std::make_shared<const std::vector<PageId>>(std::move(ids));
  rest_ = std::move(rest);
}

void FreeList::push_ids(std::vector<PageId> ids) {
  std::reverse(ids.begin(), ids.end());
  push_chunk(std::move(ids));
}

Result<PageId, StorageError> PageAllocator::allocate() {
  free_list_.normalize();
  PageId id;
  if (free_list_.zeros_ > 0) {
    --free_list_.zeros_;
    --free_list_.total_;
    id = 0;
  } else if (free_list_.remaining_ > 0) {
    id = free_list_.take_chunk_id();
    free_list_.normalize();
  } else {
    if (next_page_id_ == kNoPage) return Err{StorageError::page_id_exhausted()};
    id = next_page_id_++;
  }
  note_allocated(allocated_, id);
  return id;
}

Result<PageId, StorageError> PageAllocator::allocate_new() {
  if (next_page_id_ == kNoPage) return Err{StorageError::page_id_exhausted()};
  const PageId id = next_page_id_++;
  note_allocated(allocated_, id);
  return id;
}

Result<PageId, StorageError> PageAllocator::allocate_nonzero() {
  FreeList& fl = free_list_;
  if (next_page_id_ == 0) {
    // A mark of 0 means page 0 was not yet handed out. It is booked as a pending zero for a later
    // allocate(), and numbering goes on from 1.
    ++fl.total_;
    ++fl.zeros_;
    next_page_id_ = 1;
  }
  std::uint64_t skipped = 0;
  std::optional<PageId> found;
  for (;;) {
    // Bring the head into use, setting its page-0 entries aside.
    while (fl.remaining_ == 0) {
      skipped += fl.zeros_;
      fl.total_ -= fl.zeros_;
      fl.zeros_ = 0;
      fl.normalize();
      if (fl.remaining_ == 0 && fl.zeros_ == 0) break;
    }
    skipped += fl.zeros_;
    fl.total_ -= fl.zeros_;
    fl.zeros_ = 0;
    if (fl.remaining_ == 0) break;
    const PageId id = fl.take_chunk_id();
    if (id == 0) {
      ++skipped;
      continue;
    }
    found = id;
    break;
  }
  // The zeros set aside return to the head whether or not an id was found. With 2 pending zeros
  // and the chunk {7, 0}, the 0 is skipped and 7 is handed out, leaving 3 zeros and a total of 3
  // instead of 4.
  fl.zeros_ += skipped;
  fl.total_ += skipped;
  if (!found) {
    if (next_page_id_ == kNoPage) return Err{StorageError::page_id_exhausted()};
    found = next_page_id_++;
  }
  note_allocated(allocated_, *found);
  return *found;
}

}  // namespace viduvurar::storage
