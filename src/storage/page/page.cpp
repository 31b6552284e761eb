#include "storage/page/page.hpp"

#include "storage/page/page_checksums.hpp"
#include "storage/page/xxh64_x8.hpp"

#include <fmt/format.h>
#include <xxhash.h>

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

namespace viduvurar::storage {

namespace {

void set_cell_count(std::uint8_t* b, std::size_t n) noexcept {
  store_le16(b + kPageCellCountOffset, static_cast<std::uint16_t>(n));
}
void set_cell_area_start(std::uint8_t* b, std::size_t s) noexcept {
  store_le16(b + kPageCellAreaStartOffset, static_cast<std::uint16_t>(s));
}
void set_free_space(std::uint8_t* b, std::size_t f) noexcept {
  store_le16(b + kPageFreeSpaceOffset, static_cast<std::uint16_t>(f));
}
void reset_cell_area(std::uint8_t* b) noexcept {
  set_cell_count(b, 0);
  set_cell_area_start(b, kPageBodySize);
  set_free_space(b, kEmptyPageFreeSpace);
}

}  // namespace

void Page::init_staged_into(PageSpan body, PageId page, PageType type, std::uint64_t txn_id) noexcept {
  std::uint8_t* b = body.data();
  std::memset(b, 0, kPageBodySize);
  store_le32(b + kPageIdOffset, page);
  store_le16(b + kPageTypeOffset, static_cast<std::uint16_t>(type));
  store_le64(b + kPageTxnIdOffset, txn_id);
  reset_cell_area(b);
}

void Page::init_into(PageSpan body, PageId page, PageType type, std::uint64_t txn_id) noexcept {
  init_staged_into(body, page, type, txn_id);
  store_checksum(body);
}

PageBody Page::init(PageId page, PageType type, std::uint64_t txn_id) noexcept {
  PageBody body;
  init_into(body, page, type, txn_id);
  return body;
}

std::uint64_t Page::compute_checksum(ConstPageSpan b) noexcept {
  return XXH64(b.data() + kPageChecksumStart, kPageBodySize - kPageChecksumStart, 0);
}

namespace {

// Calls done(i, sum) with the checksum of every body, eight per pass.
template <class Body, class Done>
void for_each_checksum(std::span<Body const> bodies, Done&& done) noexcept {
  for (std::size_t at = 0; at < bodies.size(); at += kXxh64Lanes) {
    const std::size_t count = std::min(kXxh64Lanes, bodies.size() - at);
    const std::uint8_t* covered[kXxh64Lanes];
    std::uint64_t sums[kXxh64Lanes];
    for (std::size_t i = 0; i < count; ++i) covered[i] = bodies[at + i] + kPageChecksumStart;
    xxh64_x8(covered, count, kPageBodySize - kPageChecksumStart, 0, sums);
    for (std::size_t i = 0; i < count; ++i) done(at + i, sums[i]);
  }
}

}  // namespace

void Page::checksums_ok(std::span<const std::uint8_t* const> bodies, std::span<bool> ok) noexcept {
  VIDU_ASSERT(bodies.size() == ok.size(), "one outcome per body");
  for_each_checksum(bodies, [&](std::size_t i, std::uint64_t sum) {
    ok[i] = load_le64(bodies[i] + kPageChecksumOffset) == sum;
  });
}

void store_page_checksums(std::span<std::uint8_t* const> bodies) noexcept {
  for_each_checksum(bodies, [&](std::size_t i, std::uint64_t sum) { store_le64(bodies[i] + kPageChecksumOffset, sum); });
}

void Page::store_checksum(PageSpan b) noexcept {
  store_le64(b.data() + kPageChecksumOffset, compute_checksum(b));
}

std::uint8_t* reserve_cell(PageSpan body, std::size_t index, std::size_t size) noexcept {
  std::uint8_t* b = body.data();
  const std::size_t n = Page::cell_count(body);
  const std::size_t start = Page::cell_area_start(body) - size;
  std::uint8_t* ptrs = b + kPageHeaderSize;
  std::memmove(ptrs + kCellPointerSize * (index + 1), ptrs + kCellPointerSize * index,
               kCellPointerSize * (n - index));
  store_le16(ptrs + kCellPointerSize * index, static_cast<std::uint16_t>(start));
  set_cell_area_start(b, start);
  set_cell_count(b, n + 1);
  set_free_space(b, Page::free_space(body) - size - kCellPointerSize);
  return b + start;
}

bool Page::alloc_cell(PageSpan b, ByteView cell) noexcept {
  if (contiguous_gap(b) < cell.size()) return false;
  std::memcpy(reserve_cell(b, cell_count(b), cell.size()), cell.data(), cell.size());
  return true;
}

std::size_t cell_size_at(ConstPageSpan body, std::size_t offset) noexcept {
  const std::uint8_t* c = body.data() + offset;
  if (Page::page_type(body) == static_cast<std::uint16_t>(PageType::Branch)) {
    return kBranchCellHeaderSize + load_le16(c + 4);
  }
  return kLeafCellOverhead + load_le16(c) + std::size_t{load_le32(c + 2)};
}

void delete_cell_at(PageSpan body, std::size_t i) {
  const std::size_t n = Page::cell_count(body);
  VIDU_ASSERT(i < n, "delete_cell_at: index out of bounds");
  std::uint8_t* b = body.data();
  const std::size_t size = cell_size_at(body, Page::cell_offset(body, i));
  std::uint8_t* ptrs = b + kPageHeaderSize;
  std::memmove(ptrs + kCellPointerSize * i, ptrs + kCellPointerSize * (i + 1),
               kCellPointerSize * (n - i - 1));
  set_cell_count(b, n - 1);
  set_free_space(b, Page::free_space(body) + size + kCellPointerSize);
}

void compact_cells(PageSpan body) {
  const PageBody copy = [&] {
    PageBody c;
    std::memcpy(c.data(), body.data(), kPageBodySize);
    return c;
  }();
  const std::size_t n = Page::cell_count(copy);
  reset_cell_area(body.data());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t offset = Page::cell_offset(copy, i);
    const std::size_t size = cell_size_at(copy, offset);
    VIDU_ASSERT(offset + size <= kPageBodySize && Page::contiguous_gap(body) >= size,
                "compact_cells: existing cells should fit");
    std::memcpy(reserve_cell(body, i, size), copy.data() + offset, size);
  }
}

void rebuild_cells_reset(PageSpan body) noexcept { reset_cell_area(body.data()); }

void rebuild_cells_append(PageSpan body, ByteView cell) {
  VIDU_ASSERT(Page::alloc_cell(body, cell), "rebuild_cells: cell data should fit");
}

// ---------------------------------------------------------------------------
// Structural checks
// ---------------------------------------------------------------------------

namespace {

struct Extent {
  std::uint16_t start;
  std::uint16_t end;
  std::uint16_t index;
};

// The first pair of extents, in address order, of which the higher one
// starts before the lower one ends.
struct Overlap {
  bool found = false;
  std::size_t lower = 0;
  std::size_t higher = 0;
  std::size_t at = 0;
};

void sort_extents(Extent* ext, std::size_t n) {
  auto less = [](const Extent& a, const Extent& b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
  };
  if (n <= 20) {
    for (std::size_t i = 1; i < n; ++i) {
      const Extent x = ext[i];
      std::size_t j = i;
      while (j > 0 && less(x, ext[j - 1])) {
        ext[j] = ext[j - 1];
        --j;
      }
      ext[j] = x;
    }
  } else {
    std::sort(ext, ext + n, less);
  }
}

// Whether any two of the extents (each non-empty, inside the body) share
// a byte, without sorting them: each start is marked in a map of the body's
// offsets with its extent's end beside it (two extents starting together
// overlap), and the marks are then read in address order, each extent
// having to end by the next one's start.
bool extents_overlap(const Extent* ext, std::size_t n) {
  constexpr std::size_t kWords = (kPageBodySize + 63) / 64;
  std::uint64_t starts[kWords] = {};
  std::uint16_t ends[kPageBodySize];  // read only where a start is marked
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t start = ext[i].start;
    const std::uint64_t bit = std::uint64_t{1} << (start % 64);
    if (starts[start / 64] & bit) return true;
    starts[start / 64] |= bit;
    ends[start] = ext[i].end;
  }
  std::size_t reached = 0;  // the end of the extents met so far
  for (std::size_t w = 0; w < kWords; ++w) {
    for (std::uint64_t bits = starts[w]; bits != 0; bits &= bits - 1) {
      const std::size_t start = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      if (start < reached) return true;
      reached = ends[start];
    }
  }
  return false;
}

// The first `len` bytes (below eight) of a big-endian word.
constexpr std::uint64_t head_mask(std::size_t len) noexcept { return ~(~std::uint64_t{0} >> (8 * len)); }

// compare_keys over two keys at offsets of one body, eight bytes at a time
// wherever the body holds eight bytes from both places: the words of the
// common length are compared whole, the last one masked to the bytes left of
// it, and equal common bytes leave the lengths to decide. Near the body's
// end the rest goes to compare_keys.
int compare_body_keys(const std::uint8_t* b, std::size_t a, std::size_t a_len, std::size_t c,
                      std::size_t c_len) noexcept {
  const std::size_t common = a_len < c_len ? a_len : c_len;
  for (std::size_t at = 0;; at += 8) {
    if (a + at + 8 > kPageBodySize || c + at + 8 > kPageBodySize)
      return compare_keys(b + a + at, a_len - at, b + c + at, c_len - at);
    std::uint64_t x = load_be<std::uint64_t>(b + a + at);
    std::uint64_t y = load_be<std::uint64_t>(b + c + at);
    const std::size_t left = common - at;
    if (left < 8) {
      x &= head_mask(left);
      y &= head_mask(left);
    }
    if (x != y) return x < y ? -1 : 1;
    if (left <= 8) return a_len < c_len ? -1 : (a_len > c_len ? 1 : 0);
  }
}

// Whether the key at `a` (a_len bytes) sorts strictly after the key at `c`
// (c_len bytes), both in one body: the first 32 bytes of both are compared
// in two vector steps wherever the body holds them (the first differing
// byte inside the common length decides, else, for a common length within
// those bytes, the lengths do); longer common prefixes and keys near the
// body's end go to compare_body_keys. Neighbouring keys of a leaf, index
// entries of TEXT columns included, mostly differ within their first 32
// bytes, so the order check of a load runs there without a call or a loop.
inline bool body_key_after(const std::uint8_t* b, std::size_t a, std::size_t a_len, std::size_t c,
                           std::size_t c_len) noexcept {
#if defined(__SSE2__)
  constexpr std::size_t kSpan = 32;
  if (a + kSpan <= kPageBodySize && c + kSpan <= kPageBodySize) {
    auto equal_bytes = [&](std::size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + a + at));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c + at));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    };
    const std::uint32_t differ = ~(equal_bytes(0) | (equal_bytes(16) << 16));
    const std::size_t common = a_len < c_len ? a_len : c_len;
    if (differ != 0) {
      const auto at = static_cast<std::size_t>(std::countr_zero(differ));
      return at < common ? b[a + at] > b[c + at] : a_len > c_len;
    }
    if (common <= kSpan) return a_len > c_len;
  }
#endif
  return compare_body_keys(b, a, a_len, c, c_len) > 0;
}

// Whether a leaf cell's overflow reference (value_len bytes at v) is
// well formed: eight bytes, a first page that can be one, a length within
// the value limit.
bool overflow_ref_ok(const std::uint8_t* v, std::uint64_t value_len) noexcept {
  if (value_len != kOverflowRefSize) return false;
  const PageId first = load_le32(v);
  return first != 0 && first != kNoPage && load_le32(v + 4) <= kMaxValueSize;
}

// Whether a branch's children (the first four bytes of each of its n cells
// and the link) are all valid pages other than `self` and pairwise
// distinct. A few are compared pair by pair; more go into an open-addressed
// set (kNoPage, refused before it is entered, marks an empty slot).
bool branch_children_ok(const std::uint8_t* b, std::size_t n, PageId self) {
  PageId children[kMaxCellPointers + 1];
  for (std::size_t i = 0; i <= n; ++i) {
    const PageId child =
        i < n ? load_le32(b + load_le16(b + kPageHeaderSize + kCellPointerSize * i)) : load_le32(b + kPageLinkOffset);
    if (child == kNoPage || child == self) return false;
    children[i] = child;
  }
  const std::size_t count = n + 1;
  constexpr std::size_t kPairwise = 16;
  if (count <= kPairwise) {
    for (std::size_t i = 1; i < count; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (children[i] == children[j]) return false;
      }
    }
    return true;
  }
  unsigned bits = 5;
  while ((std::size_t{1} << bits) < 2 * count) ++bits;
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  PageId slots[std::bit_ceil(2 * (kMaxCellPointers + 1))];
  std::fill_n(slots, mask + 1, kNoPage);
  for (std::size_t i = 0; i < count; ++i) {
    const PageId child = children[i];
    std::size_t at = static_cast<std::size_t>((child * std::uint64_t{0x9E3779B97F4A7C15}) >> (64 - bits));
    while (slots[at] != kNoPage) {
      if (slots[at] == child) return false;
      at = (at + 1) & mask;
    }
    slots[at] = child;
  }
  return true;
}

// check_cell_structure without a diagnostic: the same checks in one pass
// over the cells, stopping at the first that fails. Neighbouring cells are
// tested for overlap as they come; when the pointers turn out to be in
// address order either way, that covered every pair, and otherwise every
// extent is tested against a map of the body's bytes.
template <bool kLeaf>
bool cells_valid(const std::uint8_t* b, std::size_t n, std::size_t area) {
  Extent extents[kMaxCellPointers];
  std::size_t total = 0;
  std::size_t prev_p = 0;
  std::size_t prev_end = 0;
  std::size_t prev_key = 0;
  std::size_t prev_len = 0;
  bool ascending = true;
  bool descending = true;
  bool apart = true;
  // A body just loaded was decrypted and checksummed with others of its
  // batch, so its lines sit in the second-level cache; the cells are met in
  // key order, not address order, and each first touch would wait for its
  // line. Asking for the whole cell area first overlaps those waits.
  for (std::size_t line = area & ~std::size_t{63}; line < kPageBodySize; line += 64) __builtin_prefetch(b + line);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = load_le16(b + kPageHeaderSize + kCellPointerSize * i);
    if (p < area || p > kPageBodySize - kBranchCellHeaderSize) return false;
    std::size_t key_len;
    std::size_t end;
    if constexpr (kLeaf) {
      key_len = load_le16(b + p);
      const std::uint64_t value_len = load_le32(b + p + 2);
      const std::size_t type_pos = p + kLeafCellHeaderSize + key_len;
      if (type_pos > kPageBodySize - 1) return false;
      const std::uint64_t value_end = type_pos + 1 + value_len;
      if (value_end > kPageBodySize) return false;
      const std::uint8_t type = b[type_pos];
      if (type > static_cast<std::uint8_t>(ValueType::Tombstone)) return false;
      if (type == static_cast<std::uint8_t>(ValueType::Overflow) && !overflow_ref_ok(b + type_pos + 1, value_len))
        return false;
      end = static_cast<std::size_t>(value_end);
    } else {
      key_len = load_le16(b + p + 4);
      end = p + kBranchCellHeaderSize + key_len;
      if (end > kPageBodySize) return false;
    }
    static_assert(kLeafCellHeaderSize == kBranchCellHeaderSize, "keys start at the same place in both cells");
    const std::size_t key = p + kLeafCellHeaderSize;
    if (i > 0) {
      if (!body_key_after(b, key, key_len, prev_key, prev_len)) return false;
      ascending &= p > prev_p;
      descending &= p < prev_p;
      apart &= p > prev_p ? prev_end <= p : end <= prev_p;
    }
    extents[i] = {static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(end), static_cast<std::uint16_t>(i)};
    total += end - p;
    prev_p = p;
    prev_end = end;
    prev_key = key;
    prev_len = key_len;
  }
  if (!apart || Page::free_space(ConstPageSpan(b, kPageBodySize)) + kCellPointerSize * n + total != kEmptyPageFreeSpace)
    return false;
  if (!ascending && !descending && extents_overlap(extents, n)) return false;
  if constexpr (kLeaf) {
    return true;
  } else {
    return branch_children_ok(b, n, load_le32(b + kPageIdOffset));
  }
}

template <class... Args>
bool fail(std::string* diagnostic, fmt::format_string<Args...> f, Args&&... args) {
  if (diagnostic != nullptr) *diagnostic = fmt::format(f, std::forward<Args>(args)...);
  return false;
}

}  // namespace

bool check_cell_structure(ConstPageSpan body, std::string* diagnostic) {
  const std::uint8_t* b = body.data();
  const bool leaf = Page::page_type(body) == static_cast<std::uint16_t>(PageType::Leaf);
  const std::size_t n = Page::cell_count(body);
  const std::size_t ptr_end = kPageHeaderSize + kCellPointerSize * n;
  if (ptr_end > kPageBodySize) {
    return fail(diagnostic, "cell pointer array ends at {}, beyond page body {}", ptr_end, kPageBodySize);
  }
  const std::size_t area = Page::cell_area_start(body);
  if (area < ptr_end || area > kPageBodySize) {
    return fail(diagnostic, "cell area starts at {}, outside {}..={}", area, ptr_end, kPageBodySize);
  }
  // Only the verdict is asked (every page load): the one-pass form.
  if (diagnostic == nullptr) return leaf ? cells_valid<true>(b, n, area) : cells_valid<false>(b, n, area);

  bool ascending = true;
  bool descending = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = Page::cell_offset(body, i);
    if (p < area || p > kPageBodySize - 1) {
      return fail(diagnostic, "cell {} offset {} lies outside cell area {}..{}", i, p, area, kPageBodySize);
    }
    if (i > 0) {
      const std::size_t prev = Page::cell_offset(body, i - 1);
      if (p <= prev) ascending = false;
      if (p >= prev) descending = false;
    }
  }
  const bool monotonic = ascending || descending;

  // Per-cell bounds, with the overlap, key-order and overflow findings noted
  // for the later steps.
  Extent extents[kMaxCellPointers];
  Overlap overlap;
  Extent prev_extent{};
  const std::uint8_t* prev_key = nullptr;
  std::size_t prev_key_len = 0;
  std::size_t order_fault = SIZE_MAX;
  std::string overflow_fault;
  bool overflow_noted = false;
  std::size_t extent_total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = Page::cell_offset(body, i);
    const char* what = leaf ? "leaf" : "branch";
    if (p > kPageBodySize - kBranchCellHeaderSize) {
      return fail(diagnostic, "{} cell {} header ends at {}, beyond page body {}", what, i, p + 6,
                  kPageBodySize);
    }
    const std::uint8_t* key;
    std::size_t key_len;
    std::size_t end;
    if (leaf) {
      key_len = load_le16(b + p);
      const std::uint64_t value_len = load_le32(b + p + 2);
      key = b + p + kLeafCellHeaderSize;
      const std::size_t type_pos = p + kLeafCellHeaderSize + key_len;
      if (type_pos > kPageBodySize - 1) {
        return fail(diagnostic, "leaf cell {} key ends at {}, leaving no value type byte", i, type_pos);
      }
      const std::uint64_t value_end = type_pos + 1 + value_len;
      if (value_end > kPageBodySize) {
        return fail(diagnostic, "leaf cell {} value ends at {}, beyond page body {}", i, value_end,
                    kPageBodySize);
      }
      const std::uint8_t type = b[type_pos];
      if (type > static_cast<std::uint8_t>(ValueType::Tombstone)) {
        return fail(diagnostic, "leaf cell {} has invalid value type {}", i, type);
      }
      if (type == static_cast<std::uint8_t>(ValueType::Overflow) && !overflow_noted) {
        const std::uint8_t* v = b + type_pos + 1;
        if (value_len != kOverflowRefSize) {
          overflow_noted = true;
          if (diagnostic) {
            overflow_fault =
                fmt::format("leaf cell {} overflow reference has {} bytes instead of 8", i, value_len);
          }
        } else if (const PageId first = load_le32(v); first == 0 || first == kNoPage) {
          overflow_noted = true;
          if (diagnostic) {
            overflow_fault = fmt::format("leaf cell {} overflow reference has invalid first page {}", i,
                                         page_id_text(first));
          }
        } else if (const std::uint64_t total = load_le32(v + 4); total > kMaxValueSize) {
          overflow_noted = true;
          if (diagnostic) {
            overflow_fault =
                fmt::format("leaf cell {} overflow length {} exceeds {}", i, total, kMaxValueSize);
          }
        }
      }
      end = static_cast<std::size_t>(value_end);
    } else {
      key_len = load_le16(b + p + 4);
      key = b + p + kBranchCellHeaderSize;
      end = p + kBranchCellHeaderSize + key_len;
      if (end > kPageBodySize) {
        return fail(diagnostic, "branch cell {} key ends at {}, beyond page body {}", i, end, kPageBodySize);
      }
    }
    if (i > 0 && order_fault == SIZE_MAX && compare_keys(key, key_len, prev_key, prev_key_len) <= 0) {
      order_fault = i - 1;
    }
    prev_key = key;
    prev_key_len = key_len;

    const Extent cur{static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(end),
                     static_cast<std::uint16_t>(i)};
    extent_total += end - p;
    if (!monotonic) {
      extents[i] = cur;
    } else if (i > 0) {
      // Ascending pointers meet extents in address order; descending ones
      // in reverse, where the last overlap seen is the lowest.
      const Extent& lo = ascending ? prev_extent : cur;
      const Extent& hi = ascending ? cur : prev_extent;
      if (hi.start < lo.end && (descending || !overlap.found)) overlap = {true, lo.index, hi.index, hi.start};
    }
    prev_extent = cur;
  }

  if (!monotonic) {
    sort_extents(extents, n);
    for (std::size_t i = 1; i < n; ++i) {
      if (extents[i].start < extents[i - 1].end) {
        overlap = {true, extents[i - 1].index, extents[i].index, extents[i].start};
        break;
      }
    }
  }
  if (overlap.found) {
    return fail(diagnostic, "cells {} and {} overlap at byte {}", overlap.lower, overlap.higher, overlap.at);
  }

  const std::int64_t expected = static_cast<std::int64_t>(kEmptyPageFreeSpace) -
                                static_cast<std::int64_t>(kCellPointerSize * n) -
                                static_cast<std::int64_t>(extent_total);
  const std::uint16_t recorded = Page::free_space(body);
  if (recorded != expected) {
    return fail(diagnostic, "free-space accounting records {} bytes, expected {}", recorded, expected);
  }

  if (order_fault != SIZE_MAX) {
    return fail(diagnostic, "{} {} and {} are not strictly ordered",
                leaf ? "leaf keys" : "branch separator keys", order_fault, order_fault + 1);
  }
  if (leaf) {
    if (overflow_noted) {
      if (diagnostic) *diagnostic = std::move(overflow_fault);
      return false;
    }
    return true;
  }

  const PageId self = Page::page_id(body);
  PageId children[kMaxCellPointers + 1];
  for (std::size_t i = 0; i <= n; ++i) {
    const PageId child = i < n ? load_le32(b + Page::cell_offset(body, i)) : Page::link(body);
    if (child == kNoPage) return fail(diagnostic, "branch child {} is invalid", i);
    if (child == self)
      return fail(diagnostic, "branch child {} points back to page {}", i, page_id_text(self));
    children[i] = child;
  }
  std::sort(children, children + n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    if (children[i] == children[i - 1]) {
      return fail(diagnostic, "branch child duplicates page {}", page_id_text(children[i]));
    }
  }
  return true;
}

bool check_node_for_decode(ConstPageSpan body, PageType expected, std::string* diagnostic) {
  const std::uint16_t type = Page::page_type(body);
  if (type != static_cast<std::uint16_t>(expected)) {
    return fail(diagnostic, "checked {} decode received page type {}",
                expected == PageType::Branch ? "branch" : "leaf", type);
  }
  return check_cell_structure(body, diagnostic);
}

Result<void, StorageError> checked_decode(ConstPageSpan body, PageId expected) {
  if (Page::page_id(body) != expected) return Err{StorageError::database_corrupted()};
  const std::uint16_t type = Page::page_type(body);
  if (type == 0 || type > static_cast<std::uint16_t>(PageType::PendingFree)) {
    return Err{StorageError::invalid_page_type(type, expected)};
  }
  if (type == static_cast<std::uint16_t>(PageType::Overflow) ||
      type == static_cast<std::uint16_t>(PageType::PendingFree)) {
    return {};
  }
  if (!check_cell_structure(body, nullptr)) return Err{StorageError::database_corrupted()};
  return {};
}

}  // namespace viduvurar::storage
