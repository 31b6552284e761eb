// Template part of merkle.hpp.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <span>

#include "storage/crypto/blake3.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/txn/overflow.hpp"

namespace viduvurar::storage {

// Copies n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as two words that
// may overlap.
template <class Word>
inline void copy_two_words(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
  Word head, tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Copies n bytes; up to 16 without a library call (most keys and values of
// a leaf are that short). Only bytes inside both ranges are touched.
inline void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    copy_two_words<std::uint64_t>(to, from, n);
  } else if (n >= 4) {
    copy_two_words<std::uint32_t>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Collects a leaf's hash input so that the hasher sees it whole: a leaf's
// input fits the buffer and is hashed as one message (every chunk and
// parent in the wide kernels); a longer one streams through in buffer-sized
// runs. Each cell's input is laid out straight into the buffer, one bounds
// test per cell. The buffer has kSlack bytes past its staging size, so that
// a short cell may be copied as fixed 32-byte blocks that run past its end
// (the next cell overwrites the excess; only staged bytes are hashed).
class StagedHasher {
 public:
  StagedHasher() noexcept = default;
  StagedHasher(const StagedHasher&) = delete;
  StagedHasher& operator=(const StagedHasher&) = delete;

  // One cell's input: u16 key length, key, value-type byte, the four bytes
  // `length` (the value's u32 length, or an overflow chain's total length),
  // then `tail` (the value, or the chain's payload digest). The key is at
  // most 65535 bytes.
  void cell(ByteView key, std::uint8_t value_type, const std::uint8_t* length, ByteView tail) noexcept {
    const std::size_t k = key.size();
    const std::size_t need = 7 + k + tail.size();
    if (!make_room(need)) {
      std::uint8_t head[2];
      store_le16(head, static_cast<std::uint16_t>(k));
      hasher_.update(std::span<const std::uint8_t>(head, 2)).update(key);
      hasher_.update(std::span<const std::uint8_t>(&value_type, 1));
      hasher_.update(std::span<const std::uint8_t>(length, 4)).update(tail);
      return;
    }
    std::uint8_t* out = buffer_.data() + len_;
    store_le16(out, static_cast<std::uint16_t>(k));
    copy_short(out + 2, key.data(), k);
    out[2 + k] = value_type;
    std::memcpy(out + 3 + k, length, 4);
    copy_short(out + 7 + k, tail.data(), tail.size());
    len_ += need;
  }

  // One inline or tombstone cell straight from its leaf layout (u16 key
  // length k, u32 value length v, key, type byte, value): the input holds
  // the same bytes with the value length moved behind the type byte.
  // `readable` is how many bytes of the page lie from `at` on (at least the
  // cell's 7 + k + v).
  void leaf_cell(const std::uint8_t* at, std::size_t k, std::size_t v, std::size_t readable) noexcept {
    const std::size_t need = 7 + k + v;
    if (k < kBlock && v <= kBlock && 7 + k + kBlock <= readable && len_ + need <= kStaged) {
      // The common short cell: key and type, then the value, each as one
      // 32-byte block read inside the page and written inside the slack.
      std::uint8_t* out = buffer_.data() + len_;
      std::memcpy(out, at, 2);
      std::memcpy(out + 2, at + kLeafCellHeaderSize, kBlock);
      std::memcpy(out + 3 + k, at + 2, 4);
      std::memcpy(out + 7 + k, at + 7 + k, kBlock);
      len_ += need;
      return;
    }
    cell(ByteView(at + kLeafCellHeaderSize, k), at[kLeafCellHeaderSize + k], at + 2,
         ByteView(at + 7 + k, v));
  }

  // The digest of every cell staged.
  std::array<std::uint8_t, Blake3::kOutLen> finish() const noexcept {
    return hasher_.finalize_with(std::span<const std::uint8_t>(buffer_.data(), len_));
  }

 private:
  static constexpr std::size_t kBlock = 32;
  static constexpr std::size_t kStaged = 16384;
  static constexpr std::size_t kSlack = 2 * kBlock;

  // Whether `need` more bytes fit the staging area, after handing what is
  // staged to the hasher if they did not fit behind it.
  bool make_room(std::size_t need) noexcept {
    if (len_ + need <= kStaged) return true;
    hasher_.update(std::span<const std::uint8_t>(buffer_.data(), len_));
    len_ = 0;
    return need <= kStaged;
  }

  Blake3 hasher_;
  std::size_t len_ = 0;
  std::array<std::uint8_t, kStaged + kSlack> buffer_;
};

// Stages one overflow reference's input: the chain's total length (the
// reference's second word) and the payload digest of its head.
template <class PayloadDigest>
Result<void, StorageError> stage_overflow_cell(StagedHasher& hasher, ByteView key, std::uint8_t value_type,
                                               ByteView value, PayloadDigest& payload_digest) {
  if (value.size() != kOverflowRefSize) {
    return Err{StorageError::corrupt_overflow_chain(
        fmt::format("overflow reference has {} bytes instead of 8", value.size()))};
  }
  const PageId head = load_le32(value.data());
  const MerkleDigest payload = VIDU_TRY(payload_digest(head));
  if (is_zero_digest(payload)) {
    return Err{StorageError::corrupt_overflow_chain(
        fmt::format("overflow head {} has no payload digest", page_id_text(head)))};
  }
  hasher.cell(key, value_type, value.data() + 4, payload);
  return {};
}

inline MerkleDigest truncated_digest(const std::array<std::uint8_t, Blake3::kOutLen>& full) noexcept {
  MerkleDigest out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

template <class CellAt, class PayloadDigest>
Result<MerkleDigest, StorageError> leaf_cells_digest(std::size_t count, CellAt&& cell_at,
                                                     PayloadDigest&& payload_digest) {
  StagedHasher hasher;
  for (std::size_t i = 0; i < count; ++i) {
    const DigestCell cell = cell_at(i);
    if (cell.key.size() > 0xFFFF) return Err{StorageError::database_corrupted()};
    if (cell.value_type == static_cast<std::uint8_t>(ValueType::Overflow)) {
      VIDU_TRY(stage_overflow_cell(hasher, cell.key, cell.value_type, cell.value, payload_digest));
    } else {
      if (cell.value.size() > 0xFFFFFFFFu) return Err{StorageError::database_corrupted()};
      std::uint8_t length[4];
      store_le32(length, static_cast<std::uint32_t>(cell.value.size()));
      hasher.cell(cell.key, cell.value_type, length, cell.value);
    }
  }
  return truncated_digest(hasher.finish());
}

// The same digest as leaf_cells_digest over the leaf's cells, read straight
// from the pointer array and the cells' own layout.
template <class HeadDigest>
Result<MerkleDigest, StorageError> leaf_node_digest(ConstPageSpan leaf, HeadDigest&& head_digest) {
  StagedHasher hasher;
  const std::size_t count = Page::cell_count(leaf);
  const std::uint8_t* body = leaf.data();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = Page::cell_offset(leaf, i);
    const std::uint8_t* at = body + offset;
    const std::size_t k = load_le16(at);
    const std::size_t v = load_le32(at + 2);
    const std::uint8_t type = at[kLeafCellHeaderSize + k];
    if (type == static_cast<std::uint8_t>(ValueType::Overflow)) {
      VIDU_TRY(stage_overflow_cell(hasher, ByteView(at + kLeafCellHeaderSize, k), type, ByteView(at + 7 + k, v),
                                   head_digest));
    } else {
      hasher.leaf_cell(at, k, v, leaf.size() - offset);
    }
  }
  return truncated_digest(hasher.finish());
}

}  // namespace viduvurar::storage
