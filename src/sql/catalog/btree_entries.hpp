// The B-tree entries of many rows for one index, gathered in one arena and
// ordered by key for a sorted write.
//
// Each entry's key and value bytes sit back to back in one byte arena; an
// item holds their place and the key's first 16 bytes as two big-endian
// words, so ordering compares two integers for most pairs and reads the
// arena only when the first 24 bytes tie. Adding an entry allocates nothing
// but the arena's and the item list's growth. `sort_by_key` orders by key
// bytes (unsigned, a shorter key before its extensions), the storage
// engine's key order; entries with equal keys end up next to each other in
// an unspecified order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/byte_view.hpp"

namespace viduvurar::catalog {

class BTreeEntries {
 public:
  struct Entry {
    ByteView key;
    ByteView value;
  };

  void add(ByteView key, ByteView value);
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept {
    items_.clear();
    bytes_.clear();
  }

  // Entry i in the current order.
  Entry operator[](std::size_t i) const noexcept { return entry(items_[i]); }

  // Room for `entries` entries of about `bytes_each` key and value bytes.
  void reserve(std::size_t entries, std::size_t bytes_each);

  // Every entry in the current order; the arena is read ahead of the
  // visit (sorted entries sit anywhere in it). `fn(entry)` answers a
  // Result; the first error stops the walk.
  template <class Fn>
  auto for_each(Fn&& fn) const -> decltype(fn(Entry{})) {
    constexpr std::size_t kAhead = 12;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i + kAhead < items_.size()) __builtin_prefetch(bytes_.data() + items_[i + kAhead].offset);
      auto r = fn(entry(items_[i]));
      if (!r.ok()) return r;
    }
    return {};
  }

  // Ascending key order (see the header comment).
  void sort_by_key();
  bool sorted_by_key() const noexcept;

  class Iterator {
   public:
    Iterator(const BTreeEntries& owner, std::size_t i) noexcept : owner_(&owner), i_(i) {}
    Entry operator*() const noexcept { return (*owner_)[i_]; }
    Iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& o) const noexcept { return i_ == o.i_; }

   private:
    const BTreeEntries* owner_;
    std::size_t i_;
  };
  Iterator begin() const noexcept { return Iterator(*this, 0); }
  Iterator end() const noexcept { return Iterator(*this, items_.size()); }

 private:
  struct Item {
    std::uint64_t prefix[3];
    std::uint32_t offset;  // key bytes at bytes_[offset], then the value's
    std::uint16_t key_len;
    std::uint32_t value_len;
  };
  Entry entry(const Item& it) const noexcept {
    const std::uint8_t* p = bytes_.data() + it.offset;
    return {ByteView(p, it.key_len), ByteView(p + it.key_len, it.value_len)};
  }

  std::vector<std::uint8_t> bytes_;
  std::vector<Item> items_;
};

}  // namespace viduvurar::catalog
