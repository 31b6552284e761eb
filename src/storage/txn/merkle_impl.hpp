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
// test per cell.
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
    if (len_ + need > buffer_.size()) {
      flush();
      if (need > buffer_.size()) {
        std::uint8_t head[2];
        store_le16(head, static_cast<std::uint16_t>(k));
        hasher_.update(std::span<const std::uint8_t>(head, 2)).update(key);
        hasher_.update(std::span<const std::uint8_t>(&value_type, 1));
        hasher_.update(std::span<const std::uint8_t>(length, 4)).update(tail);
        return;
      }
    }
    std::uint8_t* out = buffer_.data() + len_;
    store_le16(out, static_cast<std::uint16_t>(k));
    copy_short(out + 2, key.data(), k);
    out[2 + k] = value_type;
    std::memcpy(out + 3 + k, length, 4);
    copy_short(out + 7 + k, tail.data(), tail.size());
    len_ += need;
  }
  // The digest of every cell staged.
  std::array<std::uint8_t, Blake3::kOutLen> finish() const noexcept {
    return hasher_.finalize_with(std::span<const std::uint8_t>(buffer_.data(), len_));
  }

 private:
  void flush() noexcept {
    hasher_.update(std::span<const std::uint8_t>(buffer_.data(), len_));
    len_ = 0;
  }

  Blake3 hasher_;
  std::size_t len_ = 0;
  std::array<std::uint8_t, 16384> buffer_;
};

template <class CellAt, class PayloadDigest>
Result<MerkleDigest, StorageError> leaf_cells_digest(std::size_t count, CellAt&& cell_at,
                                                     PayloadDigest&& payload_digest) {
  StagedHasher hasher;
  for (std::size_t i = 0; i < count; ++i) {
    const DigestCell cell = cell_at(i);
    if (cell.key.size() > 0xFFFF) return Err{StorageError::database_corrupted()};
    if (cell.value_type == static_cast<std::uint8_t>(ValueType::Overflow)) {
      if (cell.value.size() != kOverflowRefSize) {
        return Err{StorageError::corrupt_overflow_chain(
            fmt::format("overflow reference has {} bytes instead of 8", cell.value.size()))};
      }
      const PageId head = load_le32(cell.value.data());
      const MerkleDigest payload = VIDU_TRY(payload_digest(head));
      if (is_zero_digest(payload)) {
        return Err{StorageError::corrupt_overflow_chain(
            fmt::format("overflow head {} has no payload digest", page_id_text(head)))};
      }
      hasher.cell(cell.key, cell.value_type, cell.value.data() + 4, payload);
    } else {
      if (cell.value.size() > 0xFFFFFFFFu) return Err{StorageError::database_corrupted()};
      std::uint8_t length[4];
      store_le32(length, static_cast<std::uint32_t>(cell.value.size()));
      hasher.cell(cell.key, cell.value_type, length, cell.value);
    }
  }
  const auto full = hasher.finish();
  MerkleDigest out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

template <class HeadDigest>
Result<MerkleDigest, StorageError> leaf_node_digest(ConstPageSpan leaf, HeadDigest&& head_digest) {
  return leaf_cells_digest(
      Page::cell_count(leaf),
      [&](std::size_t i) {
        const LeafCell cell = leaf_cell_at(leaf, i);
        const std::uint8_t type =
            leaf.data()[Page::cell_offset(leaf, i) + kLeafCellHeaderSize + cell.key.size()];
        return DigestCell{cell.key, type, cell.value};
      },
      head_digest);
}

}  // namespace viduvurar::storage
