/*
 * Implements the request map and the byte budget that the threads share, each behind its own mutex
 * held for one short operation. The map hands out shared references, so an entry can be cancelled
 * after unlocking even if another thread has removed it meanwhile. A charge keeps its budget alive
 * and returns its bytes through release.
 */
#include "mcp/server/shared_state.hpp"

#include <xxhash.h>

#include <random>

namespace viduvurar::mcp {

std::size_t RequestIdHasher::operator()(const RequestId& id) const noexcept {
  // Adding the kind to the seed separates ids of equal text but different kinds.
  return static_cast<std::size_t>(XXH64(id.text.data(), id.text.size(), seed + static_cast<std::uint64_t>(id.kind)));
}

namespace {

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

InFlightMap::InFlightMap() : map_(16, RequestIdHasher{random_seed()}) {}

bool InFlightMap::try_insert(const RequestId& id, InFlightEntryRef entry) {
  std::lock_guard lock(mutex_);
  return map_.try_emplace(id, std::move(entry)).second;
}

InFlightEntryRef InFlightMap::find(const RequestId& id) const {
  std::lock_guard lock(mutex_);
  const auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

void InFlightMap::remove_if_same(const RequestId& id, const InFlightEntry* entry) {
  InFlightEntryRef released;  // the map's reference, dropped after unlocking
  std::lock_guard lock(mutex_);
  const auto it = map_.find(id);
  if (it != map_.end() && it->second.get() == entry) {
    released = std::move(it->second);
    map_.erase(it);
  }
}

std::vector<InFlightEntryRef> InFlightMap::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<InFlightEntryRef> out;
  out.reserve(map_.size());
  for (const auto& [id, entry] : map_) out.push_back(entry);
  return out;
}

std::size_t InFlightMap::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

void cancel_in_flight(InFlightMap& map, const RequestId& id) {
  if (InFlightEntryRef entry = map.find(id)) entry->try_cancel();
}

void cancel_all_in_flight(InFlightMap& map) {
  // Walks a snapshot, so tokens are tripped without the mutex; an entry inserted after the
  // snapshot is not reached.
  for (const InFlightEntryRef& entry : map.entries()) entry->try_cancel();
}

void remove_in_flight(InFlightMap& map, const RequestId& id, const InFlightEntryRef& entry) {
  map.remove_if_same(id, entry.get());
}

std::optional<PendingCharge> PendingBudget::try_charge(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Written as a subtraction because used_ + bytes could wrap; the first test keeps limit_ -
    // bytes from wrapping. With limit 100 and 60 used, 40 bytes fit exactly and 41 are refused.
    if (bytes > limit_ || used_ > limit_ - bytes) return std::nullopt;
    used_ += bytes;
  }
  // shared_from_this requires the budget to be owned by a shared_ptr.
  return PendingCharge(shared_from_this(), bytes);
}

std::uint64_t PendingBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void PendingBudget::release(std::uint64_t bytes) noexcept {
  std::lock_guard lock(mutex_);
  used_ = bytes > used_ ? 0 : used_ - bytes;
}

}  // namespace viduvurar::mcp
