// KeyedMemo: answers kept by the byte key of the values they were computed
// from (a row's values encoded by append_value_key), for statements that
// look up one key per row over thousands of rows.
//
// One flat table with open addressing and linear probing holds, per entry,
// the key's 64-bit hash, where its bytes lie in one shared arena, and the
// index of its value in one vector: a look-up reads one slot (and the key's
// bytes when the hash matches), where a node-based map walks a bucket, a
// chain of nodes and each node's string, every one a cache miss once the
// rows' own reads have pushed the table out of the cache.
//
// Invariants: the slot count is zero or a power of two, at most 7/8 full
// before an insertion; a slot is empty exactly when its value index is
// kEmpty; every stored key is distinct. Values never move except when an
// insertion grows their vector, so a pointer to a value is valid until the
// next insertion. erase_newest drops the entry the last insertion added (no
// other key was probed past its slot since), restoring the table as before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xxhash.h>

namespace viduvurar::exec {

template <class V>
class KeyedMemo {
 public:
  // The value of `key`, or null.
  V* find(std::string_view key) {
    if (slots_.empty()) return nullptr;
    const std::uint64_t h = hash(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.value == kEmpty) return nullptr;
      if (s.hash == h && same_key(s, key)) return &values_[s.value];
    }
  }

  // The value of `key` and false when present; else a default value added
  // under it, and true.
  std::pair<V*, bool> try_emplace(std::string_view key) {
    if ((values_.size() + 1) * 8 > slots_.size() * 7) grow();
    const std::uint64_t h = hash(key);
    std::size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.value == kEmpty) break;
      if (s.hash == h && same_key(s, key)) return {&values_[s.value], false};
    }
    slots_[i] = Slot{h, arena_.size(), static_cast<std::uint32_t>(key.size()),
                     static_cast<std::uint32_t>(values_.size())};
    arena_.append(key);
    values_.emplace_back();
    newest_ = i;
    return {&values_.back(), true};
  }

  // Drops the entry the last try_emplace added.
  void erase_newest() {
    Slot& s = slots_[newest_];
    arena_.resize(s.key_at);
    values_.pop_back();
    s.value = kEmpty;
  }

  std::size_t size() const noexcept { return values_.size(); }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t key_at = 0;  // the arena may pass 4 GiB; the slot stays 24 bytes
    std::uint32_t key_len = 0;
    std::uint32_t value = kEmpty;
  };

  static std::uint64_t hash(std::string_view key) noexcept { return XXH3_64bits(key.data(), key.size()); }
  bool same_key(const Slot& s, std::string_view key) const noexcept {
    return s.key_len == key.size() && std::string_view(arena_).substr(s.key_at, s.key_len) == key;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.value == kEmpty) continue;
      std::size_t i = s.hash & mask_;
      while (slots_[i].value != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::string arena_;
  std::vector<V> values_;
  std::size_t newest_ = 0;
};

}  // namespace viduvurar::exec
