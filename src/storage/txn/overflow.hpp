// Reading overflow chains back into one buffer (or, for scans, a value of
// one page as a view of that page: read_overflow_value_view).
//
// read_overflow_value is generic over a page source given as two callables:
// `fetch(id)` makes a page available (or fails), `lookup(id)` returns its
// body or null. The source checks page identity; the reader bounds the walk
// by the page allowance of the declared length. The verified reader of read
// snapshots (ReadTxn::read_overflow) reads each page from the file itself,
// detects cycles and checks the payload digest of the head page.
#pragma once

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "storage/buffer/page_ref.hpp"
#include "storage/crypto/blake3.hpp"
#include "storage/error.hpp"
#include "storage/page/overflow.hpp"
#include "storage/txn/read_budget.hpp"

namespace viduvurar::storage {

using PayloadDigest = std::array<std::uint8_t, kMerkleRootSize>;

// The payload digest's hasher of a chain holding `length` bytes: BLAKE3 in
// key-derivation mode under the overflow-digest context, seeded with the
// length as 4 little-endian bytes. The chain's data bytes follow in order.
inline Blake3 overflow_digest_hasher(std::uint32_t length) {
  Blake3 hasher = Blake3::derive_key(kOverflowDigestContext);
  std::uint8_t length_le[4];
  store_le32(length_le, length);
  hasher.update(std::span<const std::uint8_t>(length_le, 4));
  return hasher;
}

// The first 28 bytes of the hasher's output.
inline PayloadDigest finish_payload_digest(const Blake3& hasher) {
  const auto full = hasher.finalize();
  PayloadDigest out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

inline bool is_zero_digest(std::span<const std::uint8_t> digest) noexcept {
  for (std::uint8_t b : digest) {
    if (b != 0) return false;
  }
  return true;
}

// Pages a chain of `length` bytes may have: ceil(length / 8092), at least 1.
inline std::uint64_t overflow_page_allowance(std::uint64_t length) noexcept {
  return length == 0 ? 1 : (length + kOverflowMaxData - 1) / kOverflowMaxData;
}

namespace overflow_detail {

// The chain walk of both readers below. With kView, a chain of one page is
// answered as a view of that page's data and `out` stays empty; any other
// chain (and every chain without kView) is gathered into `out`. The checks
// and the errors are the same either way.
template <bool kView, class Fetch, class Lookup>
Result<ByteView, StorageError> read_chain(Fetch&& fetch, Lookup&& lookup, PageId first, std::uint32_t length,
                                          const CancelTokenRef& cancel, const ReadBudgetRef& budget,
                                          std::vector<std::uint8_t>& out) {
  out.clear();
  if (length > kMaxValueSize) {
    return Err{StorageError::corrupt_overflow_chain(
        fmt::format("declared length {} exceeds maximum {}", length, kMaxValueSize))};
  }
  if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
  VIDU_TRY(charge_value_read(budget, length));
  if constexpr (!kView) out.reserve(length);
  const std::uint64_t allowance = overflow_page_allowance(length);
  std::uint64_t pages = 0;
  std::uint64_t got = 0;  // bytes of the value read so far
  ByteView single;        // kView: the data of a chain's only page
  for (PageId id = first; id != 0;) {
    if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
    if (++pages > allowance) {
      return Err{StorageError::corrupt_overflow_chain(
          fmt::format("chain has more than {} pages for {} bytes", allowance, length))};
    }
    VIDU_TRY(fetch(id));
    const PageBuf* page = lookup(id);
    if (page == nullptr) return Err{StorageError::page_out_of_bounds(id)};
    const ConstPageSpan b = page->span();
    const std::uint16_t type = Page::page_type(b);
    if (type != static_cast<std::uint16_t>(PageType::Overflow)) {
      return Err{StorageError::invalid_page_type(type, id)};
    }
    const std::uint32_t count = overflow_count(b);
    if (count > kOverflowMaxData) {
      return Err{StorageError::corrupt_overflow_chain(fmt::format(
          "page {} declares {} data bytes (capacity {})", page_id_text(id), count, kOverflowMaxData))};
    }
    const std::uint64_t left = got > length ? 0 : length - got;
    if (count > left) {
      return Err{StorageError::corrupt_overflow_chain(
          fmt::format("page {} exceeds declared total length {}", page_id_text(id), length))};
    }
    const ByteView data(b.data() + kOverflowDataOffset, count);
    id = Page::link(b);
    if constexpr (kView) {
      if (pages == 1 && id == 0) {
        single = data;
      } else {
        if (pages == 1) out.reserve(length);
        out.insert(out.end(), data.begin(), data.end());
      }
    } else {
      out.insert(out.end(), data.begin(), data.end());
    }
    got += count;
  }
  if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
  if (got != length) {
    return Err{StorageError::corrupt_overflow_chain(
        fmt::format("chain length mismatch (expected {} bytes, got {})", length, got))};
  }
  if (kView && pages == 1) return single;
  return ByteView(out);
}

}  // namespace overflow_detail

// The chain's value into `out`, replacing what it held (its capacity is
// reused: scans read one value after another into one buffer). On failure
// `out` holds an unspecified part of the value.
template <class Fetch, class Lookup>
Result<void, StorageError> read_overflow_value_into(Fetch&& fetch, Lookup&& lookup, PageId first,
                                                    std::uint32_t length, const CancelTokenRef& cancel,
                                                    const ReadBudgetRef& budget, std::vector<std::uint8_t>& out) {
  VIDU_TRY(overflow_detail::read_chain<false>(fetch, lookup, first, length, cancel, budget, out));
  return {};
}

// The chain's value as read_overflow_value_into reads it, without copying a
// chain of one page: the answer is then a view of that page's data, valid
// while the source keeps the page it last fetched (scans hand it to their
// visitor before fetching again); a longer chain is gathered into `scratch`
// and the answer views it. Same checks, same errors.
template <class Fetch, class Lookup>
Result<ByteView, StorageError> read_overflow_value_view(Fetch&& fetch, Lookup&& lookup, PageId first,
                                                        std::uint32_t length, const CancelTokenRef& cancel,
                                                        const ReadBudgetRef& budget,
                                                        std::vector<std::uint8_t>& scratch) {
  return overflow_detail::read_chain<true>(fetch, lookup, first, length, cancel, budget, scratch);
}

template <class Fetch, class Lookup>
Result<std::vector<std::uint8_t>, StorageError> read_overflow_value(Fetch&& fetch, Lookup&& lookup,
                                                                    PageId first, std::uint32_t length,
                                                                    const CancelTokenRef& cancel,
                                                                    const ReadBudgetRef& budget) {
  std::vector<std::uint8_t> out;
  VIDU_TRY(read_overflow_value_into(fetch, lookup, first, length, cancel, budget, out));
  return out;
}

// The buffers a scan reads overflow entries into, one entry after another:
// the key copy and the value. A buffer grown past kKeepBytes by one large
// value is given back after that entry instead of being kept for the rest
// of the scan.
struct OverflowScratch {
  static constexpr std::size_t kKeepBytes = std::size_t{1} << 20;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> value;

  void done_with_entry() noexcept {
    if (value.capacity() > kKeepBytes) std::vector<std::uint8_t>().swap(value);
    if (key.capacity() > kKeepBytes) std::vector<std::uint8_t>().swap(key);
  }
};

}  // namespace viduvurar::storage
