// The row keys of a posting list, held side by side in one buffer.
//
// A term's candidates run to tens of thousands of keys of a few bytes each
// (an INTEGER row key is one to nine); one buffer and one table of ends
// hold them with two growing allocations instead of one per key. Keys are
// handed out as views into the buffer: a view stays valid until the list is
// next changed (push_back, reserve, clear) or destroyed.
//
// Invariants: ends_ is non-decreasing and its last value is bytes_.size();
// the i-th key is bytes_[ends_[i - 1] .. ends_[i]) (from 0 for the first).
// Equality is key by key, byte by byte; the list keeps the order keys were
// pushed in (the collectors push in index order, ascending row keys).
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "common/byte_view.hpp"

namespace viduvurar::exec {

class PostingKeys {
 public:
  using value_type = ByteView;
  using size_type = std::size_t;

  // A random-access position in the list; dereferences to the key's view.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = ByteView;
    using difference_type = std::ptrdiff_t;
    using reference = ByteView;
    using pointer = void;

    const_iterator() = default;
    const_iterator(const PostingKeys* keys, std::size_t at) noexcept : keys_(keys), at_(at) {}

    ByteView operator*() const noexcept { return (*keys_)[at_]; }
    ByteView operator[](difference_type n) const noexcept { return (*keys_)[at_ + n]; }
    const_iterator& operator++() noexcept { ++at_; return *this; }
    const_iterator operator++(int) noexcept { const_iterator t = *this; ++at_; return t; }
    const_iterator& operator--() noexcept { --at_; return *this; }
    const_iterator operator--(int) noexcept { const_iterator t = *this; --at_; return t; }
    const_iterator& operator+=(difference_type n) noexcept { at_ += n; return *this; }
    const_iterator& operator-=(difference_type n) noexcept { at_ -= n; return *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) noexcept { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) noexcept { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) noexcept { return i -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) noexcept {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const_iterator a, const_iterator b) noexcept { return a.at_ == b.at_; }
    friend std::strong_ordering operator<=>(const_iterator a, const_iterator b) noexcept { return a.at_ <=> b.at_; }

   private:
    const PostingKeys* keys_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  PostingKeys() = default;
  PostingKeys(std::initializer_list<ByteView> keys) {
    for (ByteView k : keys) push_back(k);
  }

  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  ByteView operator[](std::size_t i) const noexcept {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return ByteView(bytes_.data() + from, ends_[i] - from);
  }
  ByteView front() const noexcept { return (*this)[0]; }
  ByteView back() const noexcept { return (*this)[ends_.size() - 1]; }
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, ends_.size()); }

  void push_back(ByteView key) {
    bytes_.insert(bytes_.end(), key.begin(), key.end());
    ends_.push_back(bytes_.size());
  }
  // Room for `keys` more keys of `bytes` bytes in all.
  void reserve(std::size_t keys, std::size_t bytes) {
    ends_.reserve(ends_.size() + keys);
    bytes_.reserve(bytes_.size() + bytes);
  }
  void clear() noexcept {
    bytes_.clear();
    ends_.clear();
  }
  // The bytes of every key, one after another.
  std::size_t byte_size() const noexcept { return bytes_.size(); }

  friend bool operator==(const PostingKeys& a, const PostingKeys& b) noexcept {
    return a.ends_ == b.ends_ && a.bytes_ == b.bytes_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

// Row keys in the trees' byte order: byte by byte, a proper prefix first.
inline bool row_key_bytes_before(ByteView a, ByteView b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace viduvurar::exec
