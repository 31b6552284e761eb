// OpenMap: a hash map from an unsigned integer key to a value, with open
// addressing and linear probing in one flat array. The key with all bits set
// marks an empty slot and can never be stored (page ids stop at 0xFFFFFFFE,
// file offsets far below 2^64 - 1). Erasure shifts the following entries
// back, so the table never holds deletion markers.
//
// Page maps of transactions and the buffer pool's index use it: a look-up is
// one multiply, one shift and a short probe, and nothing is allocated except
// when the table grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/panic.hpp"

namespace viduvurar::storage {

template <class K, class V>
class OpenMap {
  static_assert(std::is_unsigned_v<K>);

 public:
  static constexpr K kEmptyKey = static_cast<K>(~K{0});

  OpenMap() = default;
  explicit OpenMap(std::size_t expected) { reserve(expected); }
  OpenMap(const OpenMap&) = default;
  OpenMap& operator=(const OpenMap&) = default;
  OpenMap(OpenMap&& o) noexcept
      : slots_(std::move(o.slots_)),
        size_(std::exchange(o.size_, 0)),
        mask_(std::exchange(o.mask_, 0)),
        shift_(std::exchange(o.shift_, 64)) {}
  OpenMap& operator=(OpenMap&& o) noexcept {
    if (this != &o) {
      slots_ = std::move(o.slots_);
      size_ = std::exchange(o.size_, 0);
      mask_ = std::exchange(o.mask_, 0);
      shift_ = std::exchange(o.shift_, 64);
      o.slots_.clear();
    }
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Slots of the table (a power of two, or 0 before the first insertion).
  std::size_t bucket_count() const noexcept { return slots_.size(); }

  V* find(K key) noexcept {
    // The marker is never stored; a probe for it would stop at any empty slot.
    if (size_ == 0 || key == kEmptyKey) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == kEmptyKey) return nullptr;
    }
  }
  const V* find(K key) const noexcept { return const_cast<OpenMap*>(this)->find(key); }
  bool contains(K key) const noexcept { return find(key) != nullptr; }
  // Starts loading the slot where a look-up of `key` begins, so that the
  // look-ups of several keys announced ahead overlap their cache misses.
  void prefetch(K key) const noexcept {
    if (size_ != 0) __builtin_prefetch(&slots_[home(key)]);
  }

  // The longest distance of an entry from its home slot (0 when empty).
  std::size_t longest_probe() const noexcept {
    std::size_t longest = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].key != kEmptyKey) longest = std::max(longest, (i - home(slots_[i].key)) & mask_);
    return longest;
  }

  // The value under `key`, default-constructed and inserted when absent;
  // the flag tells whether it was inserted.
  std::pair<V*, bool> try_emplace(K key) {
    VIDU_ASSERT(key != kEmptyKey, "OpenMap: the empty marker is not a key");
    if ((size_ + 1) * 8 > slots_.size() * 7) grow();
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == key) return {&s.value, false};
      if (s.key == kEmptyKey) {
        s.key = key;
        ++size_;
        return {&s.value, true};
      }
    }
  }

  // Stores `value` under `key`, releasing the value it replaces.
  V& insert_or_assign(K key, V value) {
    V* slot = try_emplace(key).first;
    *slot = std::move(value);
    return *slot;
  }

  // Removes the entry; false when there was none.
  bool erase(K key) {
    if (size_ == 0 || key == kEmptyKey) return false;
    std::size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].key == key) break;
      if (slots_[i].key == kEmptyKey) return false;
    }
    // Backward shift: move later entries of the probe run into the hole
    // when their home lies cyclically at or before it.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (s.key == kEmptyKey) break;
      const std::size_t h = home(s.key);
      const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
      if (movable) {
        slots_[hole].key = s.key;
        slots_[hole].value = std::move(s.value);
        hole = j;
      }
    }
    slots_[hole].key = kEmptyKey;
    slots_[hole].value = V{};
    --size_;
    return true;
  }

  // Removes every entry and keeps the table's allocation.
  void clear() noexcept {
    if (size_ == 0) return;
    for (Slot& s : slots_) {
      if (s.key != kEmptyKey) {
        s.key = kEmptyKey;
        s.value = V{};
      }
    }
    size_ = 0;
  }

  // Room for `expected` entries without growing.
  void reserve(std::size_t expected) {
    std::size_t want = 16;
    while (want * 7 < expected * 8 + 8) want <<= 1;
    if (want > slots_.size()) rehash(want);
  }

  // Calls f(key, value) for every entry, in table order.
  template <class F>
  void for_each(F&& f) {
    for (Slot& s : slots_) {
      if (s.key != kEmptyKey) f(s.key, s.value);
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.key != kEmptyKey) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    K key = kEmptyKey;
    V value{};
  };

  std::size_t home(K key) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }
  void rehash(std::size_t buckets) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(buckets);
    mask_ = buckets - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(buckets));
    size_ = 0;
    for (Slot& s : old) {
      if (s.key == kEmptyKey) continue;
      std::size_t i = home(s.key);
      while (slots_[i].key != kEmptyKey) i = (i + 1) & mask_;
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
      ++size_;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace viduvurar::storage
