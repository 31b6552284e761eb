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

// Collects small pieces of hash input so that the hasher sees long runs
// (several whole chunks are hashed at once).
class StagedHasher {
 public:
  explicit StagedHasher(Blake3& hasher) noexcept : hasher_(hasher) {}
  StagedHasher(const StagedHasher&) = delete;
  StagedHasher& operator=(const StagedHasher&) = delete;

  void update(std::span<const std::uint8_t> piece) noexcept {
    if (len_ + piece.size() > buffer_.size()) {
      flush();
      if (piece.size() > buffer_.size()) {
        hasher_.update(piece);
        return;
      }
    }
    if (!piece.empty()) std::memcpy(buffer_.data() + len_, piece.data(), piece.size());
    len_ += piece.size();
  }
  void flush() noexcept {
    hasher_.update(std::span<const std::uint8_t>(buffer_.data(), len_));
    len_ = 0;
  }

 private:
  Blake3& hasher_;
  std::size_t len_ = 0;
  std::array<std::uint8_t, 16384> buffer_;
};

template <class CellAt, class PayloadDigest>
Result<MerkleDigest, StorageError> leaf_cells_digest(std::size_t count, CellAt&& cell_at,
                                                     PayloadDigest&& payload_digest) {
  Blake3 blake3;
  StagedHasher hasher(blake3);
  std::uint8_t small[4];
  for (std::size_t i = 0; i < count; ++i) {
    const DigestCell cell = cell_at(i);
    if (cell.key.size() > 0xFFFF) return Err{StorageError::database_corrupted()};
    store_le16(small, static_cast<std::uint16_t>(cell.key.size()));
    hasher.update(std::span<const std::uint8_t>(small, 2));
    hasher.update(cell.key);
    hasher.update(std::span<const std::uint8_t>(&cell.value_type, 1));
    if (cell.value_type == static_cast<std::uint8_t>(ValueType::Overflow)) {
      if (cell.value.size() != kOverflowRefSize) {
        return Err{StorageError::corrupt_overflow_chain(
            fmt::format("overflow reference has {} bytes instead of 8", cell.value.size()))};
      }
      const PageId head = load_le32(cell.value.data());
      hasher.update(cell.value.subspan(4, 4));
      const MerkleDigest payload = VIDU_TRY(payload_digest(head));
      if (is_zero_digest(payload)) {
        return Err{StorageError::corrupt_overflow_chain(
            fmt::format("overflow head {} has no payload digest", page_id_text(head)))};
      }
      hasher.update(payload);
    } else {
      if (cell.value.size() > 0xFFFFFFFFu) return Err{StorageError::database_corrupted()};
      store_le32(small, static_cast<std::uint32_t>(cell.value.size()));
      hasher.update(std::span<const std::uint8_t>(small, 4));
      hasher.update(cell.value);
    }
  }
  hasher.flush();
  const auto full = blake3.finalize();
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
