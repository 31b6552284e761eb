/*
 * Every cached page occupies one slot, found through the index, while vacant slots wait on a
 * stack. An insertion into a full cache first has the hand vacate a slot, then fills it. While a
 * hold is taken, evicted pages can move to a side map that a lookup tries after the index; an id
 * is in one of the two at most.
 */
#include "storage/buffer/sieve.hpp"

#include <algorithm>

namespace viduvurar::storage {

SieveCache::SieveCache(std::size_t capacity) : entries_(capacity), index_(capacity), capacity_(capacity) {
  free_slots_.reserve(capacity);
  // Pushed in descending order so that slots fill from 0 upwards, the way the hand moves.
  for (std::size_t i = capacity; i-- > 0;) free_slots_.push_back(static_cast<std::uint32_t>(i));
}

SharedPage SieveCache::get(PageId page) {
  const std::uint32_t* slot = index_.find(page);
  if (slot == nullptr) {
    if (held_.empty()) return nullptr;
    const auto kept = held_.find(page);
    return kept == held_.end() ? nullptr : kept->second;
  }
  Slot& s = entries_[*slot];
  s.visited = true;
  return s.page;
}

bool SieveCache::evict(SharedPage& evicted) {
  // Two turns suffice: with three visited pages and the hand at 0, steps 0 to 2 clear the flags
  // and step 3 evicts slot 0.
  for (std::size_t step = 0; step < 2 * capacity_; ++step) {
    const std::size_t s = hand_;
    hand_ = hand_ + 1 == capacity_ ? 0 : hand_ + 1;
    Slot& slot = entries_[s];
    if (!slot.page) continue;
    if (slot.visited) {
      slot.visited = false;
      continue;
    }
    if (holds_ > 0 && held_.size() < held_limit_) {
      held_.insert_or_assign(slot.id, std::move(slot.page));
    } else {
      evicted = std::move(slot.page);
    }
    index_.erase(slot.id);
    free_slots_.push_back(static_cast<std::uint32_t>(s));
    --len_;
    return true;
  }
  return false;
}

void SieveCache::insert(PageId page, SharedPage handle, SharedPage* evicted_out) {
  if (page == decltype(index_)::kEmptyKey || index_.contains(page)) return;
  SharedPage evicted;  // released after the new entry is in place
  SharedPage replaced;  // a held copy of the page, likewise
  // Done before evicting, so the place freed in the side map can take the victim.
  if (!held_.empty()) {
    if (const auto kept = held_.find(page); kept != held_.end()) {
      replaced = std::move(kept->second);
      held_.erase(kept);
    }
  }
  if (len_ >= capacity_) {
    if (capacity_ == 0 || !evict(evicted_out != nullptr ? *evicted_out : evicted)) return;
  }
  VIDU_ASSERT(!free_slots_.empty(), "a free slot exists whenever len < capacity or evict() just vacated one");
  const std::uint32_t s = free_slots_.back();
  free_slots_.pop_back();
  Slot& slot = entries_[s];
  slot.key = page_frame_offset(page);
  slot.id = page;
  slot.page = std::move(handle);
  slot.visited = true;
  index_.insert_or_assign(page, s);
  ++len_;
}

void SieveCache::remove(PageId page) {
  if (!held_.empty()) held_.erase(page);
  const std::uint32_t* found = index_.find(page);
  if (found == nullptr) return;
  // Copied first, because `found` points into the index that the erase changes.
  const std::uint32_t s = *found;
  index_.erase(page);
  SharedPage released = std::move(entries_[s].page);
  entries_[s].visited = false;
  free_slots_.push_back(s);
  --len_;
}

void SieveCache::hold_evicted(std::size_t limit) {
  ++holds_;
  // Limits 10 and 4 give 10, until the last release resets it.
  held_limit_ = std::max(held_limit_, limit);
}

void SieveCache::release_evicted_hold(std::vector<SharedPage>& released) {
  VIDU_ASSERT(holds_ > 0, "a hold is released only after it was taken");
  if (--holds_ > 0) return;
  held_limit_ = 0;
  released.reserve(released.size() + held_.size());
  for (auto& [id, page] : held_) released.push_back(std::move(page));
  held_.clear();
}

}  // namespace viduvurar::storage
