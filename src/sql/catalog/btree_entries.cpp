/*
 * Gathers index entries in one byte arena and orders them by sorting small items that point into
 * it. Adding computes an item's prefix words and offset, then appends the bytes; sorting moves the
 * items and leaves the arena as it is.
 */
#include "sql/catalog/btree_entries.hpp"

#include <algorithm>
#include <cstring>

#include "common/panic.hpp"

namespace viduvurar::catalog {

namespace {

// Big-endian word of key bytes [from, from + 8), zero past the key's end.
std::uint64_t prefix_word(ByteView key, std::size_t from) noexcept {
  // Shifting on every round left-aligns a short key: bytes 41 42 from 0 give 0x4142000000000000,
  // and from 8 give 0.
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    w <<= 8;
    if (from + i < key.size()) w |= key[from + i];
  }
  return w;
}

// Key order of two items: the prefix words, then (when the first 24 bytes
// tie, zero padding included) the whole keys.
template <class Item>
inline bool item_less(const Item& a, const Item& b, const std::uint8_t* bytes) noexcept {
  for (int w = 0; w < 3; ++w)
    if (a.prefix[w] != b.prefix[w]) return a.prefix[w] < b.prefix[w];
  // Zero padding hides length, so "a" and "a\0" have equal words. The one common byte ties too,
  // and the shorter length puts "a" first.
  const std::size_t n = std::min(a.key_len, b.key_len);
  const int c = n == 0 ? 0 : std::memcmp(bytes + a.offset, bytes + b.offset, n);
  if (c != 0) return c < 0;
  return a.key_len < b.key_len;
}

}  // namespace

void BTreeEntries::reserve(std::size_t entries, std::size_t bytes_each) {
  items_.reserve(entries);
  bytes_.reserve(entries * bytes_each);
}

void BTreeEntries::add(ByteView key, ByteView value) {
  // Offsets and value lengths are stored in 32 bits and key lengths in 16, so larger sizes would
  // be cut by the casts below.
  VIDU_ASSERT(key.size() <= 0xFFFF && bytes_.size() + key.size() + value.size() <= 0xFFFFFFFFu,
              "index entries: key or arena beyond their limits");
  Item it{{prefix_word(key, 0), prefix_word(key, 8), prefix_word(key, 16)},
          static_cast<std::uint32_t>(bytes_.size()),
          static_cast<std::uint16_t>(key.size()), static_cast<std::uint32_t>(value.size())};
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  items_.push_back(it);
}

void BTreeEntries::sort_by_key() {
  if (sorted_by_key()) return;
  const std::uint8_t* bytes = bytes_.data();
  std::sort(items_.begin(), items_.end(), [bytes](const Item& a, const Item& b) { return item_less(a, b, bytes); });
}

bool BTreeEntries::sorted_by_key() const noexcept {
  const std::uint8_t* bytes = bytes_.data();
  // Only a strictly smaller successor breaks the order, so equal neighbours count as sorted.
  for (std::size_t i = 1; i < items_.size(); ++i)
    if (item_less(items_[i], items_[i - 1], bytes)) return false;
  return true;
}

}  // namespace viduvurar::catalog
